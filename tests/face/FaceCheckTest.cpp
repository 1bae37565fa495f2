/*
 * Drives FaceCheck through scripted runs of face samples on a fake clock, one frame every 1/30 s,
 * and asserts the steps it returns, the events, log lines and reports sent through its callbacks,
 * and its tally and verdict text. The owner's one stored embedding is the first axis of a
 * four-dimensional space, so scoring(m) sets a frame's match score directly. CheckRun builds the
 * check on its first play and keeps it, so later play calls continue the same check on the same
 * clock.
 */
#include "app/face/FaceCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"

namespace {

using Event = Verifier::Event;
using Step = Verifier::Step;

// Frame spacing: 27 frames span 0.9 s and 45 frames 1.5 s.
constexpr double frameTime = 1.0 / 30;

// A unit embedding whose score against the owner's (the first axis) is m.
Embedding scoring(float m) { return {m, std::sqrt(1 - m * m), 0, 0}; }

// One camera frame as the check sees it.
struct Shot {
    // Set only on frames meant to be embedded; such frames also get an outline, 0 unless one is
    // given.
    std::optional<float> match;  // an embedded frame scoring this
    // Open eyes read 0.3 and shut() uses 0.1, so one shut frame between open ones is a blink.
    float openness = 0.3f;
    bool face = true;
    bool otherFace = false;
    std::optional<float> outline;
    float glare = 0;
    double x = 0.5;  // face centre

    // With no face, the check sees no sample at all. Embedding and outline appear together, and
    // only on embedded frames.
    std::optional<FaceSample> sample() const {
        if (!face) return std::nullopt;
        FaceSample s;
        if (match) {
            s.embedding = scoring(*match);
            s.outline = outline.value_or(0.0f);
        }
        s.eyeOpenness = openness;
        s.center = {x, 0.5};
        s.width = 0.3;
        s.otherFace = otherFace;
        s.glare = glare;
        return s;
    }
};

Shot eyes(float openness, std::optional<float> match) {
    Shot s;
    s.match = match;
    s.openness = openness;
    return s;
}
// Open and shut frames carry no embedding unless a match score is passed.
Shot open(std::optional<float> match = std::nullopt) { return eyes(0.3f, match); }
Shot shut(std::optional<float> match = std::nullopt) { return eyes(0.1f, match); }
Shot noFace() {
    Shot s;
    s.face = false;
    return s;
}
Shot withOtherFace(float openness = 0.3f) {
    Shot s = eyes(openness, std::nullopt);
    s.otherFace = true;
    return s;
}
// A recognised frame (score 0.9) carrying the given outline and glare, used to trip or miss the
// check's on-screen signs.
Shot onScreen(std::optional<float> outline, float glare) {
    Shot s = open(0.9f);
    s.outline = outline;
    s.glare = glare;
    return s;
}

// Runs shots through one check, a frame every 1/30 s unless a shot's index
// is given its own time.
struct CheckRun {
    FakeClock clock;
    Faces faces;
    std::vector<Event> events;
    std::vector<std::string> log;
    std::vector<std::optional<float>> reports;
    std::function<bool()> cancel;
    // Counts every call to the cancel callback, whether or not a cancel function is set.
    int cancelAsked = 0;
    std::optional<FaceCheck> check;

    // The owner's embedding is the unit first axis, so its dot product with scoring(m) is m.
    CheckRun() { faces.primary = {{1, 0, 0, 0}}; }

    // The steps taken, one per shot, stopping after the first that is not next.
    std::vector<Step> play(const std::vector<Shot>& shots) {
        // Only the first play builds the check; later plays feed the same one.
        if (!check) {
            FaceCheck::Callbacks callbacks;
            callbacks.cancel = [this] {
                ++cancelAsked;
                // Without a cancel function, cancelling is declined.
                return cancel && cancel();
            };
            callbacks.event = [this](Event e) { events.push_back(e); };
            callbacks.report = [this](std::optional<float> m, float) { reports.push_back(m); };
            callbacks.log = [this](const std::string& line) { log.push_back(line); };
            check.emplace(faces, clock, callbacks);
        }
        std::vector<Step> steps;
        for (const Shot& shot : shots) {
            // The clock moves before each step, so the first frame arrives at 1/30 s.
            clock.advance(frameTime);
            // Every step passes the miss text "no face" and brightness 42; the verdicts below
            // count and range exactly these values.
            steps.push_back(check->step(shot.sample(), "no face", 42));
            // Play stops at the first step that is not next, so steps.size() says where the check
            // ended.
            if (steps.back() != Step::next) break;
        }
        return steps;
    }
    int count(Event e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
};

std::vector<Shot> repeat(const Shot& shot, int times) {
    return std::vector<Shot>(static_cast<std::size_t>(times), shot);
}
std::vector<Shot> operator+(std::vector<Shot> a, const std::vector<Shot>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Recognition on frame 4 and a blink over frames 5 and 6 pass on frame 6, and matched() returns
// the embedding of frame 4, not of the blink frames.
TEST(FaceCheck, PassesOnTheBlinkRightAfterARecognisedFrameAndReturnsThatFrame) {
    CheckRun run;
    const auto steps = run.play({open(), open(), open(), open(0.8f), shut(), open()});
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps.back(), Step::done);
    ASSERT_TRUE(run.check->matched());
    EXPECT_EQ(*run.check->matched(), scoring(0.8f)) << "the embedding of frame 4";
    EXPECT_EQ(run.events, (std::vector<Event>{Event::firstFrame, Event::firstFace, Event::recognized, Event::blinked}));
}

// Cases sit either side of the 0.7 s window. A recognition 18 frames (0.6 s) after the blink
// completes passes; 27 frames (0.9 s) after, or a blink completing 24 frames (0.8 s) after
// recognition, does not. A score of 0.45 recognises, but 0.449 does not.
TEST(FaceCheck, BlinkAndRecognitionMustFallWithinSevenTenthsOfASecond) {
    struct Case {
        const char* name;
        std::vector<Shot> shots;
        bool passes;
    };
    const std::vector<Case> cases{
        // blink completes on frame 3; recognised frame 27 frames (0.9 s) later
        {"blink 0.9 s before the only recognised frame",
         std::vector<Shot>{open(), shut(), open()} + repeat(open(), 26) + std::vector<Shot>{open(0.9f)} +
             repeat(open(), 10),
         false},
        {"blink 0.6 s before the recognised frame",
         std::vector<Shot>{open(), shut(), open()} + repeat(open(), 17) + std::vector<Shot>{open(0.9f)}, true},
        {"recognised, then a blink 0.8 s later",
         std::vector<Shot>{open(0.9f)} + repeat(open(), 22) + std::vector<Shot>{shut(), open()} + repeat(open(), 5),
         false},
        {"recognition lost between them", std::vector<Shot>{open(0.9f), noFace(), open(), shut(), open()}, false},
        {"a match just below 0.45 never recognises", std::vector<Shot>{open(0.449f), shut(), open()}, false},
        {"exactly 0.45 recognises", std::vector<Shot>{open(0.45f), shut(), open()}, true},
    };
    // Each case gets a fresh run and passes exactly when its last step is done.
    for (const Case& c : cases) {
        CheckRun run;
        const auto steps = run.play(c.shots);
        EXPECT_EQ(steps.back() == Step::done, c.passes) << c.name;
    }
}

TEST(FaceCheck, ASecondFaceHoldsThePassForOneAndAHalfSeconds) {
    CheckRun run;
    // Frame 1 shows a second face; the owner is recognised and blinks 1.0 s
    // later, and keeps looking with the eyes open.
    auto steps = run.play(std::vector<Shot>{withOtherFace()} + repeat(open(), 27) +
                          std::vector<Shot>{open(0.9f), shut(), open()});
    // Recognition and blink fall on frames 28 to 30, still within the hold that the second face on
    // frame 1 set.
    EXPECT_EQ(steps.back(), Step::next) << "1.0 s after the second face";
    // The wait is logged once, not on every held frame.
    EXPECT_EQ(run.log, std::vector<std::string>{"check: another face is in view, waiting"});

    // The blink and the recognition still stand; the pass comes once more
    // than 1.5 s have gone by since the second face, and not before.
    const double otherFaceAt = run.clock.now() - 30 * frameTime;
    // Thirty more open frames: the check must end with done on the first frame more than 1.5 s
    // after the second face, and not one frame earlier.
    steps = run.play(repeat(open(), 30));
    ASSERT_EQ(steps.back(), Step::done);
    EXPECT_GT(run.clock.now() - otherFaceAt, 1.5);
    EXPECT_LE(run.clock.now() - frameTime - otherFaceAt, 1.5 + 1e-9);
    // A passed verdict mentions the second face and in how many of the tally's frames it appeared.
    const auto lines = FaceCheck::verdict(run.check->tally(), true, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "check passed after another face was in view in 1 of " +
                            std::to_string(run.check->tally().frames) + " frames");
}

// A glare of 0.05 without an outline, and an outline of 0.6 without glare, each count as a screen
// sign; 0.59 and 0.029 do not.
TEST(FaceCheck, ToleratesTwoScreenSignFramesAndRefusesFromTheThird) {
    CheckRun run;
    const Shot glare = onScreen(std::nullopt, 0.05f);
    const Shot framed = onScreen(0.6f, 0);
    run.play({glare, framed});
    EXPECT_EQ(run.check->tally().screenSignFrames, 2);
    // The first two sign frames are counted but not acted on: frame 1 recognises and frame 2 keeps
    // recognition.
    EXPECT_EQ(run.count(Event::recognized), 1) << "the first two pass on as usual";
    EXPECT_TRUE(run.log.empty());

    // From the third sign frame on, frames are refused: one log line and one lost event.
    run.play({glare, glare});
    EXPECT_EQ(run.log, std::vector<std::string>{"check: the face looks like it is on a screen, waiting"});
    EXPECT_EQ(run.count(Event::lost), 1);
    EXPECT_EQ(run.check->tally().screenSignFrames, 4);

    // Refused frames hold the pass back for 1.5 s after the last of them.
    auto steps = run.play({open(0.9f), shut(), open()});
    EXPECT_EQ(steps.back(), Step::next);
    // Here the blink completes 48 frames (1.6 s) after the last refused frame, past the 1.5 s
    // hold, and the check passes.
    steps = run.play(repeat(open(), 42) + std::vector<Shot>{open(0.9f), shut(), open()});
    EXPECT_EQ(steps.back(), Step::done);

    const Shot below = onScreen(0.59f, 0.029f);
    CheckRun clean;
    clean.play(repeat(below, 5));
    EXPECT_EQ(clean.check->tally().screenSignFrames, 0);
    // outlineUpTo records the highest outline seen even when it counted as no sign.
    EXPECT_FLOAT_EQ(clean.check->tally().outlineUpTo, 0.59f);
}

TEST(FaceCheck, SaysSomeoneElseOnceForASteadyStrangerAndGoesOn) {
    struct Case {
        const char* name;
        float match;
        int frames;
        int said;
    };
    const std::vector<Case> cases{
        {"a stranger for 3 s", 0.2f, 100, 1},
        {"a stranger for 2.9 s", 0.2f, 88, 0},
        {"a poor match of 0.42 keeps the run best up", 0.42f, 150, 0},
    };
    for (const Case& c : cases) {
        CheckRun run;
        // Every third frame is embedded, as in a check.
        std::vector<Shot> shots;
        // A steady stranger is named once the run of poor matches at one place spans about 3 s.
        // That happens with 100 frames but not with 88, whose last embedded frame is 87 frames
        // (2.9 s) after the first. A match of 0.42 is never named within 150 frames.
        for (int i = 0; i < c.frames; ++i) shots.push_back(i % 3 == 0 ? open(c.match) : open());
        const auto steps = run.play(shots);
        EXPECT_EQ(steps.size(), shots.size()) << c.name << ": the check goes on";
        EXPECT_EQ(run.count(Event::someoneElse), c.said) << c.name;
        EXPECT_EQ(run.log.size(), static_cast<std::size_t>(c.said)) << c.name;
        if (c.said) {
            // The log line gives the run's best match to two decimals.
            EXPECT_EQ(run.log[0], "check: someone else is in view (best match 0.20)");
        }
    }

    // A new face (the old one moved away) starts a new run.
    CheckRun moved;
    std::vector<Shot> shots;
    // The face jumps from x 0.3 to 0.7 halfway through, so each run spans only 50 frames, about
    // 1.7 s, and no stranger is named.
    for (int i = 0; i < 100; ++i) {
        Shot s = i % 3 == 0 ? open(0.2f) : open();
        s.x = i < 50 ? 0.3 : 0.7;
        shots.push_back(s);
    }
    moved.play(shots);
    EXPECT_EQ(moved.count(Event::someoneElse), 0);
}

// With cancel always answering yes, only frame 10 asks, and its step returns cancel.
TEST(FaceCheck, AsksToCancelOnlyOnEveryTenthFrame) {
    CheckRun run;
    run.cancel = [] { return true; };
    const auto steps = run.play(repeat(noFace(), 30));
    EXPECT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps.back(), Step::cancel);
    EXPECT_EQ(run.cancelAsked, 1);
}

// Losing the face after recognition raises lost, and the later blink does not pass without a new
// recognition.
TEST(FaceCheck, ALostFaceRaisesLostAndNeedsANewRecognition) {
    CheckRun run;
    run.play({open(0.9f), noFace(), open(), shut(), open()});
    EXPECT_EQ(run.events, (std::vector<Event>{Event::firstFrame, Event::firstFace, Event::recognized, Event::lost}));
    // Frames with a face but no embedding report no match.
    EXPECT_EQ(run.reports, (std::vector<std::optional<float>>{0.9f, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(FaceCheck, VerdictLinesReportTheCounts) {
    CheckRun run;
    run.play({noFace(), noFace(), withOtherFace(0.3f), withOtherFace(0.2f)});
    // Four frames in 2.0 s give 2 fps. The two no-face frames add "no face 2" and the 42
    // brightness range; with no embedded frame, the best match stays 0.00.
    EXPECT_EQ(FaceCheck::verdict(run.check->tally(), false, 2.0),
              std::vector<std::string>{
                  "check failed: 4 frames in 2.0 s (2 fps), face in 2, best match 0.00, eye openness inf to 0.000, "
                  "screen signs in 0 frames, outline up to 0.00, glare up to 0.000, no face because: no face 2, "
                  "brightness 42 to 42"});

    FaceCheck::Tally t;
    t.frames = 12;
    t.faceFrames = 7;
    t.missReasons = {{"face too small", 2}, {"no face", 3}};
    t.brightnessLow = 12.4f;
    t.brightnessHigh = 80.6f;
    t.bestMatch = 0.318f;
    t.opennessLow = 0.2104f;
    t.opennessHigh = 0.3333f;
    t.screenSignFrames = 1;
    t.outlineUpTo = 0.61f;
    t.glareUpTo = 0.0125f;
    // An elapsed 0.02 s is shown as 0.1 s and the rate as 12 / 0.1 = 120 fps. Miss reasons are
    // listed by descending count, brightness is rounded to whole numbers (12.4 to 12, 80.6 to 81),
    // and glare is given to three decimals (0.0125 to 0.013).
    EXPECT_EQ(FaceCheck::verdict(t, false, 0.02)[0],
              "check failed: 12 frames in 0.1 s (120 fps), face in 7, best match 0.32, eye openness 0.210 to 0.333, "
              "screen signs in 1 frames, outline up to 0.61, glare up to 0.013, no face because: no face 3, face too "
              "small 2, brightness 12 to 81");
    // A passed verdict's first line carries only the screen-sign figures.
    EXPECT_EQ(FaceCheck::verdict(t, true, 1)[0],
              "check passed: screen signs in 1 frames, outline up to 0.61, glare up to 0.013");

    FaceCheck::Tally none;
    // An empty tally shows zero openness bounds and no miss or brightness part.
    EXPECT_EQ(FaceCheck::verdict(none, false, 6)[0],
              "check failed: 0 frames in 6.0 s (0 fps), face in 0, best match 0.00, eye openness 0.000 to 0.000, "
              "screen signs in 0 frames, outline up to 0.00, glare up to 0.000");
}

}  // namespace
