// The application's own server, as the application state makes it, on a
// real verifier over the fake camera: "test" streams the verifier's frames.

#include <cmath>
#include <fstream>

#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "tests/sudo/AgentFakes.h"
#include "tests/support/FakeCameraDevice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeFaceVision.h"

namespace {

// Builds a unit-length vector whose first component is `m`. Against the enrolled `scoring(1)` =
// {1, 0, 0, 0} the dot product is exactly `m`, so `scoring(0.9f)` comes out as the "similarity
// 0.90" the test looks for.
Embedding scoring(float m) { return {m, std::sqrt(1 - m * m), 0, 0}; }

class VerifierAgentTest : public AgentHome {
protected:
    // Gives the verifier everything a check needs: a model file, one enrolled face, one face box
    // per frame, an embedding that matches, and landmarks with the eyes as named `open`. The
    // camera is a fake with an empty script, and camera access always reports authorized.
    void SetUp() override {
        AgentHome::SetUp();
        std::ofstream(home / "FaceEmbedding.onnx") << "model";
        Faces faces;
        faces.primary = {scoring(1)};
        // `saveFaces` returns something false on success, hence ASSERT_FALSE.
        ASSERT_FALSE(Store::saveFaces(faces));
        vision->faces.faces = {{0.3, 0.3, 0.4, 0.5}};
        vision->embedding = scoring(0.9f);
        FaceLandmarks open;
        open.leftPupil = std::vector<Point>{{0.4, 0.6}};
        open.rightPupil = std::vector<Point>{{0.6, 0.6}};
        open.outerLips = std::vector<Point>{{0.42, 0.4}, {0.58, 0.4}};
        open.nose = std::vector<Point>{{0.5, 0.5}};
        open.leftEye = open.rightEye = std::vector<Point>{{0.35, 0.6}, {0.45, 0.62}, {0.45, 0.58}};
        vision->landmarks = open;
        verifier = std::make_unique<Verifier>(
            [this] { return std::make_unique<FaceAnalyzer>(home, fakeVision(vision)); },
            [this] {
                return std::make_unique<Camera>(std::make_unique<FakeCameraDevice>(FakeCameraDevice::Script{}, record));
            },
            clock, [] { return CameraAuthorization::authorized; });
    }
    // Drops this test's reference to the server, then runs the main queue for up to 60 seconds
    // until no other holder keeps it alive. Only after that is the verifier destroyed, since the
    // server was made over `*verifier`.
    void TearDown() override {
        std::weak_ptr<SocketServer> gone = server;
        server.reset();
        ASSERT_TRUE(Dispatch::runMain([&] { return gone.expired(); }, std::chrono::seconds(60)));
        verifier.reset();
        AgentHome::TearDown();
    }

    FakeClock clock;
    std::shared_ptr<FakeVisionScript> vision = std::make_shared<FakeVisionScript>();
    std::shared_ptr<FakeCameraDevice::Record> record = std::make_shared<FakeCameraDevice::Record>();
    std::unique_ptr<Verifier> verifier;
    std::shared_ptr<SocketServer> server;
};

TEST_F(VerifierAgentTest, TestStreamsTheVerifiersFramesUntilItsTimeIsUp) {
    // The second argument is an empty callback, so nothing extra happens when it is called.
    server = SocketServer::make(*verifier, [] {});
    server->start();
    RawClient client(Store::socketPath());
    ASSERT_TRUE(client.connected());
    client.send("test\n");

    // Frames keep coming while the check's clock stands still; then its ten
    // seconds pass at once.
    std::string reply;
    char chunk[4096];
    std::size_t frames = 0;
    // Counts the "eye openness " markers over the whole reply after every read, because one marker
    // can be split across two reads; it stops once six frames have arrived.
    while (frames < 6) {
        const ssize_t n = ::read(client.fd(), chunk, sizeof chunk);
        ASSERT_GT(n, 0) << reply;
        reply.append(chunk, static_cast<std::size_t>(n));
        frames = 0;
        for (std::size_t at = 0; (at = reply.find("eye openness ", at)) != std::string::npos; ++at) ++frames;
    }
    // Advances the fake clock past the check's limit in one step, which ends the check with its
    // failure lines.
    clock.advance(30);
    reply += client.readAll();

    EXPECT_TRUE(reply.starts_with("Look at the camera and blink once.\neye openness ")) << reply;
    EXPECT_NE(reply.find("  similarity 0.90 (match)\n"), std::string::npos) << "embedded frames";
    EXPECT_NE(reply.find("  similarity -\n"), std::string::npos) << "frames between embeddings";
    EXPECT_NE(reply.find(" face frames in "), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\nFailed: no matched blink in 10 seconds.\nFAIL\n"))
        << reply.substr(reply.size() - 200);
}

}  // namespace
