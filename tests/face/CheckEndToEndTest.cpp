// The face check and enrolment end to end: clips made from the shared
// photos, played by the replay camera through the real Camera into the real
// analyzer and Verifier, with the faces and the log in a temporary home.
//
// The verifier's clock moves one frame time for every frame the replay
// hands over, so time limits and windows follow the clip while the camera
// still drops the frames the analysis is too slow for, as it would live.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/Verifier.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "platform/linux/MediaFiles.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SharedFaces.h"
#include "tools/clips/FaceClips.h"

namespace {

using Event = Verifier::Event;
using FaceClips::ClipFolder;
using FaceClips::Portrait;
using FaceClips::Pose;

// The owner blinks and rolls their head in one photo and is enrolled from
// others; the stranger scores far below the owner's views.
constexpr const char* owner = "stuart";
constexpr const char* ownerClipPhoto = "stuart2";
const std::vector<std::string> ownerEnrolledPhotos{"stuart1", "stuart3", "stuart4"};
constexpr const char* stranger = "bernadette";
constexpr const char* strangerClipPhoto = "bernadette1";

constexpr double frameTime = 1.0 / FaceClips::framesPerSecond;
constexpr double noseRadius = 18;  // pixels, on a face about 216 wide

std::filesystem::path photo(const std::string& person, const std::string& stem) {
    for (const auto& file : SharedFaces::photosOf(person))
        if (file.stem() == stem) return file;
    return {};
}

std::unique_ptr<FaceAnalyzer> makeAnalyzer() {
    return std::make_unique<FaceAnalyzer>(VEYRA_TEST_RESOURCES, platformFaceVision(VEYRA_TEST_RESOURCES));
}

float score(const Embedding& embedding, const std::vector<Embedding>& gallery) {
    return Verifier::similarity(embedding, gallery);
}

// Built once for the suite: the clip maker, an analyzer for measuring, and
// the owner's views from the photos the clips do not use.
struct Shared {
    std::unique_ptr<FaceClips::Generator> generator;
    std::unique_ptr<FaceAnalyzer> analyzer;
    std::vector<Embedding> enrolled;
};
Shared shared;

std::optional<Portrait> ownerPortrait(double width = 0.34, cv::Point2d centre = {0.5, 0.45}) {
    return shared.generator->portrait(photo(owner, ownerClipPhoto), width, centre);
}
std::optional<Portrait> strangerPortrait(double width = 0.34, cv::Point2d centre = {0.5, 0.45}) {
    return shared.generator->portrait(photo(stranger, strangerClipPhoto), width, centre);
}

// A clip of one portrait in these poses, each frame dressed (a second face,
// a screen) before it is moved.
std::unique_ptr<ClipFolder> render(const Portrait& portrait, const std::vector<Pose>& poses,
                                   const std::function<void(cv::Mat&, int)>& dress = {}) {
    return std::make_unique<ClipFolder>(static_cast<int>(poses.size()), [&](int i) {
        const Pose& pose = poses[static_cast<std::size_t>(i)];
        cv::Mat frame = portrait.posed(pose);
        if (dress) dress(frame, i);
        return FaceClips::moved(frame, pose.move);
    });
}

// Two blinks in a little over two seconds, played over and over.
std::vector<Pose> blinking() {
    using namespace FaceClips;
    return clip({still(24), blink(), still(20), blink(), still(12)});
}

// The clips of the check cases; nothing when a photo gave no face.
std::unique_ptr<ClipFolder> ownerBlinking() {
    const auto portrait = ownerPortrait();
    return portrait ? render(*portrait, blinking()) : nullptr;
}
std::unique_ptr<ClipFolder> ownerHeldStill() {
    const auto portrait = ownerPortrait();
    return portrait ? render(*portrait, FaceClips::clip({FaceClips::still(60)})) : nullptr;
}
std::unique_ptr<ClipFolder> strangerBlinking() {
    const auto portrait = strangerPortrait();
    return portrait ? render(*portrait, blinking()) : nullptr;
}
std::unique_ptr<ClipFolder> ownerOnAScreen(bool glare) {
    const auto portrait = ownerPortrait();
    if (!portrait) return nullptr;
    const cv::Rect face = portrait->faceBox();
    return render(*portrait, blinking(), [&](cv::Mat& frame, int) {
        FaceClips::drawBezel(frame, face);
        if (glare) FaceClips::drawGlare(frame, face);
    });
}
// The owner on the left; a stranger on the right in the frames `strangerIn`
// picks.
std::unique_ptr<ClipFolder> ownerBeside(const std::vector<Pose>& poses, const std::function<bool(int)>& strangerIn) {
    const auto left = ownerPortrait(0.3, {0.3, 0.45});
    const auto right = strangerPortrait(0.2, {0.76, 0.45});
    if (!left || !right) return nullptr;
    return render(*left, poses, [&](cv::Mat& frame, int i) {
        if (strangerIn(i)) frame = right->over(frame);
    });
}
std::unique_ptr<ClipFolder> twoFaces() {
    return ownerBeside(blinking(), [](int) { return true; });
}
// The stranger is there for the first second only; the owner blinks while
// it is there, and twice more well after it left.
std::unique_ptr<ClipFolder> secondFaceLeaves() {
    using namespace FaceClips;
    const auto poses = clip({still(10), blink(), still(60), blink(), still(30), blink(), still(10)});
    return ownerBeside(poses, [](int i) { return i < 30; });
}

// What one scan left behind.
struct Outcome {
    std::optional<Embedding> embedding;           // a check's result
    std::optional<std::vector<Embedding>> views;  // an enrolment's result
    std::vector<Event> events;
    std::set<int> ticks;           // the last set handed to `ticks`
    std::vector<std::string> log;  // the log's messages, without their times

    int linesStartingWith(const std::string& prefix) const {
        return static_cast<int>(
            std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    std::string lineStartingWith(const std::string& prefix) const {
        for (const std::string& line : log)
            if (line.rfind(prefix, 0) == 0) return line;
        return {};
    }
    int count(Event event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }
};

// A temporary home holding the owner's enrolled views and the log.
class CheckEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SharedFaces::dir().empty()) return;
        shared.generator = std::make_unique<FaceClips::Generator>(VEYRA_TEST_RESOURCES);
        shared.analyzer = makeAnalyzer();
        for (const std::string& stem : ownerEnrolledPhotos) {
            const auto frame = MediaFiles::readImage(photo(owner, stem));
            const auto sample = frame ? shared.analyzer->analyze(*frame, true) : std::nullopt;
            if (sample) shared.enrolled.push_back(*sample->embedding);
        }
    }
    static void TearDownTestSuite() { shared = {}; }

    void SetUp() override {
        REQUIRE_SHARED_FACES();
        ASSERT_EQ(shared.enrolled.size(), ownerEnrolledPhotos.size()) << "every enrolled photo gives a face";
        std::string name = (std::filesystem::temp_directory_path() / "veyra-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home_ = name;
        Store::useHome(home_);
        std::filesystem::create_directories(Store::logURL().parent_path());
        ASSERT_FALSE(Store::createDir());
        Faces faces;
        faces.primary = shared.enrolled;
        ASSERT_FALSE(Store::saveFaces(faces));
    }
    void TearDown() override {
        std::error_code error;
        if (!home_.empty()) std::filesystem::remove_all(home_, error);
    }

    // Runs `scan` on a verifier whose camera plays `clip` over and over and
    // whose clock moves `perFrame` seconds with each frame handed over;
    // `rate` is the frames a second the camera delivers in real time, its
    // own 30 unless given.
    template <typename Scan>
    Outcome play(const ClipFolder& clip, double perFrame, Scan scan, std::string rate = "") {
        FakeClock clock;
        Outcome outcome;
        std::mutex mutex;
        {
            Verifier verifier(
                makeAnalyzer,
                [&] {
                    return std::make_unique<Camera>(std::make_unique<FaceClips::LoopingReplay>(
                        clip.path(), [&clock, perFrame](const Frame&) { clock.advance(perFrame); }, 0, rate));
                },
                clock, [] { return CameraAuthorization::authorized; });
            const auto event = [&](Event e) {
                std::lock_guard lock(mutex);
                outcome.events.push_back(e);
            };
            const auto ticks = [&](const std::set<int>& covered) {
                std::lock_guard lock(mutex);
                outcome.ticks = covered;
            };
            scan(verifier, outcome, event, ticks);
        }  // the verifier waits for its camera to stop
        logQueue().sync([] {});
        std::ifstream file(Store::logURL());
        for (std::string line; std::getline(file, line);) {
            const std::size_t space = line.find(' ');
            outcome.log.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return outcome;
    }

    Outcome check(const ClipFolder& clip, double seconds) {
        return play(clip, frameTime, [seconds](Verifier& verifier, Outcome& outcome, auto event, auto) {
            outcome.embedding = verifier.check(seconds, {}, {}, event);
        });
    }
    Outcome enroll(const ClipFolder& clip, double perFrame, std::string rate = "") {
        return play(
            clip, perFrame,
            [](Verifier& verifier, Outcome& outcome, auto, auto ticks) { outcome.views = verifier.enroll({}, ticks); },
            std::move(rate));
    }

private:
    std::filesystem::path home_;
};

// The clips stand for what they claim only if the analyzer reads them so:
// the lid warp must close the eyes past the blink detector's 65 % and the
// reopened eyes come back over its 80 %; the nose warp must leave the
// enrolment's 2.2-unit resting circle in every direction.
TEST_F(CheckEndToEnd, TheWarpsMoveWhatTheAnalyzerMeasures) {
    const auto portrait = ownerPortrait();
    ASSERT_TRUE(portrait);
    FaceAnalyzer& analyzer = *shared.analyzer;

    float peak = 0;
    std::vector<float> shut, reopened;
    const std::vector<Pose> poses = FaceClips::clip({FaceClips::still(8), FaceClips::blink(), FaceClips::still(4)});
    for (const Pose& pose : poses) {
        const auto sample =
            analyzer.analyze(FaceClips::toFrame(FaceClips::moved(portrait->posed(pose), pose.move)), false);
        ASSERT_TRUE(sample) << analyzer.lastMiss();
        if (pose.closed == 0) peak = std::max(peak, sample->eyeOpenness);
        if (pose.closed == 1) shut.push_back(sample->eyeOpenness);
        if (pose.closed == 0 && !shut.empty()) reopened.push_back(sample->eyeOpenness);
    }
    ASSERT_FALSE(shut.empty());
    const float deepest = *std::min_element(shut.begin(), shut.end());
    const float shallowest = *std::max_element(shut.begin(), shut.end());
    const float lowestReopened = *std::min_element(reopened.begin(), reopened.end());
    std::printf("eye openness: open up to %.3f, shut %.3f to %.3f (%.0f to %.0f %%), reopened from %.3f (%.0f %%)\n",
                peak, deepest, shallowest, 100 * deepest / peak, 100 * shallowest / peak, lowestReopened,
                100 * lowestReopened / peak);
    EXPECT_LT(shallowest, 0.65f * peak) << "every shut frame reads as closed";
    EXPECT_GE(lowestReopened, 0.8f * peak) << "the eyes read as open again";

    const auto rest = analyzer.analyze(FaceClips::toFrame(portrait->posed({})), false);
    ASSERT_TRUE(rest);
    double nearest = 1e9, farthest = 0;
    for (const Pose& pose : FaceClips::circle(16, noseRadius)) {
        const auto sample = analyzer.analyze(FaceClips::toFrame(portrait->posed(pose)), false);
        ASSERT_TRUE(sample) << analyzer.lastMiss();
        const double moved = std::hypot(sample->nose.x - rest->nose.x, sample->nose.y - rest->nose.y);
        nearest = std::min(nearest, moved);
        farthest = std::max(farthest, moved);
    }
    std::printf("nose pushed %.0f px: moves %.2f to %.2f template units\n", noseRadius, nearest, farthest);
    EXPECT_GT(nearest, 2.2);
}

// How each kind of clip ends a check.
struct CheckCase {
    const char* name;
    std::unique_ptr<ClipFolder> (*clip)();
    double seconds = 3.0;  // each check's own limit, on the clip's time
    bool passes = false;
    std::optional<bool> recognized{};     // whether the owner is ever recognised, where it matters
    int someoneElse = 0;                  // someoneElse events
    std::vector<std::string> onceEach{};  // log lines written exactly once (prefixes)
    int minimumScreenSigns = 0;           // screen-sign frames the verdict must count
};

// Test lists name a case by its name alone.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

const CheckCase checkCases[] = {
    {.name = "OwnerBlinks", .clip = ownerBlinking, .seconds = 5.0, .passes = true, .recognized = true},
    {.name = "OwnerHeldStill", .clip = ownerHeldStill, .recognized = true},
    // Three seconds of a steady face with at least five embedded frames.
    {.name = "Stranger",
     .clip = strangerBlinking,
     .seconds = 4.5,
     .recognized = false,
     .someoneElse = 1,
     .onceEach = {"check: someone else is in view (best match "}},
    // The first two screen-sign frames pass on as usual and may recognise
    // the owner; from the third the check waits. Glare shows in every
    // frame, the bezel's outline only in embedded ones.
    {.name = "OwnerOnAScreenWithGlare",
     .clip = [] { return ownerOnAScreen(true); },
     .seconds = 4.0,
     .onceEach = {"check: the face looks like it is on a screen, waiting"},
     .minimumScreenSigns = 3},
    {.name = "OwnerOnAScreen",
     .clip = [] { return ownerOnAScreen(false); },
     .seconds = 4.0,
     .onceEach = {"check: the face looks like it is on a screen, waiting"},
     .minimumScreenSigns = 3},
    {.name = "TwoFaces", .clip = twoFaces, .onceEach = {"check: another face is in view, waiting"}},
    {.name = "SecondFaceLeaves",
     .clip = secondFaceLeaves,
     .seconds = 6.0,
     .passes = true,
     .recognized = true,
     .onceEach = {"check: another face is in view, waiting", "check passed after another face was in view in "}},
};

class CheckClips : public CheckEndToEnd, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckClips, EndsAsTheClipDeserves) {
    const CheckCase& c = GetParam();
    const auto clip = c.clip();
    ASSERT_TRUE(clip) << "a photo of the clip gave no face";

    const Outcome outcome = check(*clip, c.seconds);

    EXPECT_EQ(outcome.embedding.has_value(), c.passes);
    EXPECT_EQ(outcome.linesStartingWith("check passed: "), c.passes ? 1 : 0);
    EXPECT_EQ(outcome.linesStartingWith("check failed: "), c.passes ? 0 : 1);
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.front(), Event::firstFrame);
    EXPECT_EQ(outcome.count(Event::firstFace), 1);
    EXPECT_EQ(outcome.count(Event::someoneElse), c.someoneElse);
    if (c.recognized) {
        EXPECT_EQ(outcome.count(Event::recognized) > 0, *c.recognized);
    }
    if (c.passes) {
        EXPECT_EQ(outcome.events.back(), Event::blinked);
        EXPECT_EQ(outcome.count(Event::blinked), 1);
        ASSERT_TRUE(outcome.embedding);
        EXPECT_GE(score(*outcome.embedding, shared.enrolled), Verifier::recognizedAt)
            << "the embedding of a recognised frame";
    } else {
        EXPECT_EQ(outcome.count(Event::blinked), 0);
    }
    for (const std::string& line : c.onceEach) EXPECT_EQ(outcome.linesStartingWith(line), 1) << line;

    if (c.minimumScreenSigns > 0) {
        const std::string verdict = outcome.lineStartingWith("check failed: ");
        int signs = -1;
        const std::size_t at = verdict.find("screen signs in ");
        ASSERT_NE(at, std::string::npos) << verdict;
        std::sscanf(verdict.c_str() + at, "screen signs in %d frames", &signs);
        EXPECT_GE(signs, c.minimumScreenSigns) << verdict;
    }
    for (const std::string& line : outcome.log)
        if (line.rfind("check", 0) == 0) std::printf("  %s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Clips, CheckClips, ::testing::ValuesIn(checkCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(CheckEndToEnd, AHeadCircleEnrolsTheOwner) {
    const auto portrait = ownerPortrait();
    ASSERT_TRUE(portrait);
    // Two and a half seconds straight on settle the resting pose even where
    // most frames are dropped; then the nose goes slowly round, three
    // seconds a turn, so that ring views come further apart than 0.12 s.
    const auto clip = render(*portrait, FaceClips::clip({FaceClips::still(75), FaceClips::circle(90, noseRadius)}));

    // Delivered at a third of the camera's rate in real time, the clock
    // still moving a camera frame each: where analysis is slow (a sanitizer
    // build) most frames would be dropped, and dropped in step with the
    // clip's loop, so that every turn showed the same few ring positions.
    const Outcome outcome = enroll(*clip, frameTime, "10");

    ASSERT_TRUE(outcome.views);
    const std::size_t views = outcome.views->size();
    EXPECT_GE(views, 10u);
    EXPECT_LE(views, 37u);
    EXPECT_GE(outcome.ticks.size(), 34u);
    EXPECT_EQ(outcome.linesStartingWith("enroll: " + std::to_string(views) + " views, " +
                                        std::to_string(outcome.ticks.size()) + " of 40 ticks"),
              1);
    // The straight-on views are the owner's face as other photos know it.
    for (std::size_t i = 0; i < 3 && i < views; ++i)
        EXPECT_GE(score((*outcome.views)[i], shared.enrolled), Verifier::recognizedAt) << "view " << i;
    std::printf("  %s\n", outcome.lineStartingWith("enroll: ").c_str());
}

TEST_F(CheckEndToEnd, AStillFaceEndsEnrolmentWithOnlyTheStraightOnViews) {
    const auto portrait = ownerPortrait();
    ASSERT_TRUE(portrait);
    const auto clip = render(*portrait, FaceClips::clip({FaceClips::still(30)}));

    // A quarter of a second a frame: the 40 s limit passes in some 160
    // frames, after the 24 resting frames even where most are dropped.
    const Outcome outcome = enroll(*clip, 0.25);

    EXPECT_FALSE(outcome.views);
    EXPECT_TRUE(outcome.ticks.empty());
    EXPECT_EQ(outcome.linesStartingWith("enroll: 3 views, 0 of 40 ticks"), 1);
}

}  // namespace
