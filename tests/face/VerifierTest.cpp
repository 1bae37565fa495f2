// The verifier's own duties around the per-frame rules: the camera's
// lifecycle across checks, the one-scan-at-a-time rule, the recent view,
// and learning views into the faces file.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/Verifier.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "tests/support/FakeCameraDevice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeFaceVision.h"

namespace {

// Gives a unit vector whose dot product with (1, 0, 0, 0) is m, so an enrolled scoring(1) scores
// m. m must lie in [-1, 1] for the square root to be real.
Embedding scoring(float m) { return {m, std::sqrt(1 - m * m), 0, 0}; }

class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own home, named after the test and cleared first so leftovers from an
        // earlier run cannot leak in. Store::useHome points the store there. FaceEmbedding.onnx is
        // written into home, which the analyzer factory passes to FaceAnalyzer.
        home = std::filesystem::temp_directory_path() /
               ("veyra-verifier-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home / ".local/state/veyra");
        Store::useHome(home);
        std::ofstream(home / "FaceEmbedding.onnx") << "model";
    }
    void TearDown() override {
        // The verifier is destroyed before the directory it was given is removed.
        verifier.reset();
        std::filesystem::remove_all(home);
    }

    void enrol(std::vector<Embedding> primary) {
        Faces faces;
        faces.primary = std::move(primary);
        // The assertion expects saveFaces to return a false value when saving succeeds.
        ASSERT_FALSE(Store::saveFaces(faces));
    }

    // A verifier on a fake camera whose frames the fake analyzer sees as
    // `script` says; each new camera gets the next device script.
    void build(std::vector<FakeCameraDevice::Script> devices,
               CameraAuthorization access = CameraAuthorization::authorized) {
        // Each analyzer the verifier asks for shares the vision script. Camera n gets script n, or
        // the last script once n passes the end, so {broken, {}} gives a broken first camera and
        // working ones after. devices must not be empty, or size() - 1 wraps.
        verifier =
            std::make_unique<Verifier>([this] { return std::make_unique<FaceAnalyzer>(home, fakeVision(vision)); },
                                       [this, devices] {
                                           const std::size_t n = camerasMade++;
                                           return std::make_unique<Camera>(std::make_unique<FakeCameraDevice>(
                                               devices[std::min(n, devices.size() - 1)], record));
                                       },
                                       clock, [access] { return access; });
    }

    std::vector<std::string> logLines() {
        // Syncing an empty job on the log queue lets earlier queued writes finish before the file
        // is read. Each line drops everything up to its first space; a line with no space is kept
        // whole, since npos + 1 is 0.
        logQueue().sync([] {});
        std::ifstream in(Store::logURL());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    bool logged(const std::string& prefix) {
        for (const std::string& line : logLines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::filesystem::path home;
    FakeClock clock;
    std::shared_ptr<FakeVisionScript> vision = std::make_shared<FakeVisionScript>();
    std::shared_ptr<FakeCameraDevice::Record> record = std::make_shared<FakeCameraDevice::Record>();
    std::atomic<int> camerasMade = 0;
    std::unique_ptr<Verifier> verifier;
};

TEST_F(VerifierTest, WarmsUpAndPreparesTheCameraOnlyWhenAccessIsGranted) {
    build({{}});
    EXPECT_EQ(vision->modelCalls, 1) << "warmed";
    EXPECT_EQ(record->configures, 1);
    EXPECT_TRUE(logged("face models ready in 0.00 s")) << ::testing::PrintToString(logLines());

    // A fresh record counts the second verifier's configure calls from zero. Rebuilding destroys
    // the first verifier.
    record = std::make_shared<FakeCameraDevice::Record>();
    build({{}}, CameraAuthorization::notDetermined);
    EXPECT_EQ(record->configures, 0);
}

TEST_F(VerifierTest, WithNothingEnrolledTheCameraStaysOff) {
    build({{}});
    EXPECT_FALSE(verifier->check(5));
    EXPECT_EQ(record->starts, 0);
    EXPECT_FALSE(logged("check"));
}

TEST_F(VerifierTest, ACameraThatWillNotStartIsReplaced) {
    enrol({scoring(1)});
    FakeCameraDevice::Script broken;
    broken.startFailure = "the device is busy";
    // The first camera fails to start, the check ends with no frames, and a second camera is made
    // to replace it.
    build({broken, {}});
    EXPECT_FALSE(verifier->check(5));
    EXPECT_TRUE(logged("camera: the device is busy"));
    EXPECT_TRUE(logged("check failed: 0 frames in "));
    EXPECT_EQ(camerasMade, 2);
}

TEST_F(VerifierTest, ACameraThatGaveNoFramesIsReplacedAfterTheCheck) {
    enrol({scoring(1)});
    FakeCameraDevice::Script silent;
    silent.frames = 0;
    build({silent, {}});
    // The time limit counts from when the check reads the clock, which may
    // be late on a loaded machine: time keeps moving until the check has
    // answered, so it always runs out.
    std::atomic<bool> answered = false;
    // Advances the fake clock by 10 s every 10 ms until check returns, so the 5 s limit runs out.
    std::thread limit([&] {
        while (!answered) {
            clock.advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_FALSE(verifier->check(5));
    answered = true;
    limit.join();
    // The replacement is made after check returns, so the test waits up to 20 s through
    // Dispatch::runMain for the count to reach 2.
    ASSERT_TRUE(Dispatch::runMain([&] { return camerasMade == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(logged("camera: no frames, building a new session"));
}

// However a scan ends, the camera is handed back: a scan that kept it would
// block every later check (lock screen, sudo, prompts) for ever.
TEST_F(VerifierTest, AScanThatFailsOnTheWayStillHandsTheCameraBack) {
    struct Case {
        const char* name;
        FakeCameraDevice::Script device;
        bool previewThrows;
        const char* logLine;
    };
    const std::vector<Case> cases{
        {"the preview throws", {}, true, nullptr},
        {"the capture thread cannot start",
         {.startThrows = "cannot start the capture thread"},
         false,
         "camera: cannot start the capture thread"},
    };
    enrol({scoring(1)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = std::make_shared<FakeCameraDevice::Record>();
        camerasMade = 0;
        build({c.device, {}});
        const Verifier::Preview preview = [&](std::shared_ptr<const CameraSession> session) {
            // Throws only when handed a session.
            if (session && c.previewThrows) throw std::runtime_error("no window for the preview");
        };
        // The preview's exception comes out of check itself. The capture-thread failure instead
        // makes check return no match.
        if (c.previewThrows)
            EXPECT_THROW(verifier->check(5, preview), std::runtime_error);
        else
            EXPECT_FALSE(verifier->check(5, preview));
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine));
        }

        // The next check gets the camera: it sees frames and is cancelled on
        // its tenth.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // ended is shared, so the detached thread writes to memory it co-owns even if the test
        // returns early.
        std::thread([this, ended] {
            verifier->check(5, {}, [] { return true; });
            *ended = true;
        }).detach();
        if (!Dispatch::runMain([&] { return ended->load(); }, std::chrono::seconds(20))) {
            ADD_FAILURE() << "the next check never got the camera";
            (void)verifier.release();  // its destructor would wait for the camera too
            return;
        }
        // A start that threw is counted in starts but has no stop to pair with, so it is
        // subtracted before comparing.
        const int failedStarts = c.device.startThrows ? 1 : 0;
        EXPECT_TRUE(
            Dispatch::runMain([&] { return record->starts - failedStarts == record->stops; }, std::chrono::seconds(20)))
            << "every camera that started was stopped";
        verifier.reset();
    }
}

TEST_F(VerifierTest, PassesOnARecognisedBlinkingFaceAndKeepsTheViewForFiveSeconds) {
    enrol({scoring(1)});
    vision->faces.faces = {{0.3, 0.3, 0.4, 0.5}};
    vision->embedding = scoring(0.9f);
    // The eyes close on the landmarks of every fifth frame.
    auto landmarks = std::make_shared<std::atomic<int>>(0);
    // shut moves the two lower eye points from 0.62 and 0.58 to 0.605 and 0.595, cutting the eye's
    // height from 0.04 to 0.01.
    FaceLandmarks open, shut;
    open.leftPupil = std::vector<Point>{{0.4, 0.6}};
    open.rightPupil = std::vector<Point>{{0.6, 0.6}};
    open.outerLips = std::vector<Point>{{0.42, 0.4}, {0.58, 0.4}};
    open.nose = std::vector<Point>{{0.5, 0.5}};
    shut = open;
    open.leftEye = open.rightEye = std::vector<Point>{{0.35, 0.6}, {0.45, 0.62}, {0.45, 0.58}};
    shut.leftEye = shut.rightEye = std::vector<Point>{{0.35, 0.6}, {0.45, 0.605}, {0.45, 0.595}};
    vision->landmarks = open;
    build({{}});
    vision->landmarks = open;

    std::vector<Verifier::Event> events;
    std::atomic<int> frames = 0;
    // The last callback runs once per frame. It advances the clock by a thirtieth of a second and
    // swaps in closed eyes on frames 5, 10, 15 and so on.
    const auto matched = verifier->check(
        30, {}, {}, [&](Verifier::Event e) { events.push_back(e); },
        [&](std::optional<float>, float) {
            clock.advance(1.0 / 30);
            vision->landmarks = ++frames % 5 == 0 ? shut : open;
        });
    ASSERT_TRUE(matched);
    EXPECT_EQ(*matched, scoring(0.9f));
    EXPECT_EQ(events.back(), Verifier::Event::blinked);
    EXPECT_TRUE(logged("check passed: screen signs in 0 frames"));

    clock.advance(4.9);
    EXPECT_EQ(verifier->takeRecentView(), scoring(0.9f));
    EXPECT_FALSE(verifier->takeRecentView()) << "taken once";
}

// An enrolment that runs out of time still succeeds with ten views or more.
TEST_F(VerifierTest, AnEnrolmentKeepsItsViewsWhenDoneOrWhenTimeRunsOutWithTenOrMore) {
    struct Case {
        const char* name;
        int ringTicks;  // new ring positions reached after the resting frames
        std::optional<std::size_t> views;
        const char* line;
    };
    // Views are the three from the resting frames plus one per ring position, and each position
    // covers three ticks. 7 positions give 21 ticks and 10 views; 6 give 18 ticks and only 9
    // views, which are not kept.
    const std::vector<Case> cases{
        {"ten views when time runs out", 7, 10, "enroll: 10 views, 21 of 40 ticks"},
        {"nine views when time runs out", 6, std::nullopt, "enroll: 9 views, 18 of 40 ticks"},
        {"a face held still", 0, std::nullopt, "enroll: 3 views, 0 of 40 ticks"},
        {"the ring completed", 12, 15, "enroll: 15 views, 36 of 40 ticks"},
    };
    FaceLandmarks rest;
    rest.leftPupil = std::vector<Point>{{0.4, 0.6}};
    rest.rightPupil = std::vector<Point>{{0.6, 0.6}};
    rest.outerLips = std::vector<Point>{{0.42, 0.4}, {0.58, 0.4}};
    rest.leftEye = rest.rightEye = std::vector<Point>{{0.35, 0.6}, {0.45, 0.62}, {0.45, 0.58}};
    rest.nose = std::vector<Point>{{0.5, 0.5}};
    vision->faces.faces = {{0.3, 0.3, 0.4, 0.5}};
    build({{}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 24 resting frames, then the nose moves to a new ring position
        // every frame (three ticks apart, so each covers three new ticks),
        // then rests again. Each analysed frame is 0.2 s later: views are
        // kept, and a scan that never completes runs out after 200 frames.
        int frame = 0;
        // The callback captures frame and c by reference, so it is cleared after the loop, before
        // they go out of scope.
        vision->nextLandmarks = [&] {
            clock.advance(0.2);
            const int ring = frame++ - 24;
            FaceLandmarks landmarks = rest;
            if (ring >= 0 && ring < c.ringTicks) {
                // Ring position r sits at (3r + 1.5) / 40 of a turn, the middle of ticks 3r to 3r
                // + 2. The nose moves 0.05 from the centre in that direction.
                const double angle = (3 * ring + 1.5) / 40 * 2 * std::numbers::pi;
                landmarks.nose = std::vector<Point>{{0.5 + 0.05 * std::sin(angle), 0.5 + 0.05 * std::cos(angle)}};
            }
            return landmarks;
        };
        const auto views = verifier->enroll();
        EXPECT_EQ(views ? std::optional(views->size()) : std::nullopt, c.views);
        EXPECT_TRUE(logged(c.line)) << ::testing::PrintToString(logLines());
    }
    vision->nextLandmarks = nullptr;
}

TEST_F(VerifierTest, ScansRunOneAtATime) {
    enrol({scoring(1)});
    build({{}});
    std::atomic<int> running = 0, most = 0;
    // Each check has a 1 s limit. On the first frame the callback records how many scans overlap,
    // holds for 50 ms so an overlap would show, then advances the clock 2 s to end the scan.
    const auto check = [&] {
        verifier->check(1, {}, {}, [&](Verifier::Event e) {
            if (e != Verifier::Event::firstFrame) return;
            most = std::max(most.load(), ++running);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            clock.advance(2);
            --running;
        });
    };
    std::thread a(check), b(check);
    a.join();
    b.join();
    EXPECT_EQ(most, 1);
    // Two starts show that each scan started the camera for itself.
    EXPECT_EQ(record->starts, 2);
}

TEST(VerifierLearning, AddsOnlyViewsThatMatchAndKeepsTheNewest) {
    const auto home = std::filesystem::temp_directory_path() / "veyra-verifier-learning";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / ".local/state/veyra");
    Store::useHome(home);
    Faces faces;
    faces.primary = {{1, 0, 0, 0}};
    faces.confirmed = std::vector<Embedding>{{0, 0, 1, 0}};
    ASSERT_FALSE(Store::saveFaces(faces));

    Verifier::learn(scoring(0.44f));
    EXPECT_FALSE(Store::loadFaces().learned) << "0.44 is not enough";
    // This view scores 0.1 against primary but 0.98 against the confirmed view. Learning therefore
    // keeps it. Confirming ignores confirmed views, sees only 0.1, and does not.
    Verifier::learn({0.1f, 0, 0.98f, 0});
    EXPECT_EQ(Store::loadFaces().learned->size(), 1u) << "the confirmed views count for learning";
    Verifier::confirm({0.1f, 0, 0.98f, 0});
    EXPECT_EQ(Store::loadFaces().confirmed->size(), 1u) << "but not for confirming";

    // Each of these scores 1 against primary, so all 31 are learned. That makes 32 views, cut to
    // the newest 30, which leaves i = 1 first and i = 30 last.
    for (int i = 0; i < 31; ++i) Verifier::learn({1, static_cast<float>(i) / 1000, 0, 0});
    const Faces after = Store::loadFaces();
    ASSERT_EQ(after.learned->size(), 30u);
    EXPECT_FLOAT_EQ(after.learned->back()[1], 0.030f);
    EXPECT_FLOAT_EQ(after.learned->front()[1], 0.001f) << "the oldest two dropped";

    for (int i = 0; i < 21; ++i) Verifier::confirm({1, static_cast<float>(i) / 1000, 0, 0});
    // One earlier confirmed view plus 21 new ones makes 22, cut to the newest 20.
    EXPECT_EQ(Store::loadFaces().confirmed->size(), 20u);

    logQueue().sync([] {});
    std::ifstream in(Store::logURL());
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("learned a view (match 0.98), 1 kept"), std::string::npos) << log;
    EXPECT_NE(log.find("you unlocked another way: added the face in view to your faces (match 1.00), 20 kept"),
              std::string::npos)
        << log;
    std::filesystem::remove_all(home);
}

}  // namespace
