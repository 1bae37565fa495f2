/*
 * Feeds sequences of eye-openness values to fresh BlinkDetector instances and records the indices
 * at which update reports a blink. A second test reads the detector's public state and peak fields
 * directly, after a reset and after a blink.
 */
#include "app/face/BlinkDetector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<float> openness;
    std::vector<int> blinksAt;  // indices of the values that complete a blink
};

TEST(BlinkDetector, BlinksOnlyWhenTheEyesCloseAndReopenAgainstThePeak) {
    const float peak = 0.30f;
    // The cases expect a close only strictly below 65 percent of the running peak, and a reopen at
    // or above 80 percent of it. For example, with a peak of 0.30, a value of 0.21 stays open, and
    // a value of 0.24 reopens a closed eye.
    const std::vector<Case> cases{
        {"a plain blink", {0.30f, 0.30f, 0.15f, 0.30f}, {3}},
        {"a dip above 65 percent is no blink", {0.30f, 0.21f, 0.30f}, {}},
        {"the peak rises before the test", {0.10f, 0.30f, 0.18f, 0.25f}, {3}},
        {"exactly 65 percent does not close", {peak, 0.65f * peak, peak}, {}},
        {"exactly 80 percent reopens", {peak, 0.1f, 0.8f * peak}, {2}},
        {"just under 80 percent stays closed", {peak, 0.1f, 0.79f * peak, peak}, {3}},
        {"a second blink needs a second drop", {0.30f, 0.10f, 0.30f, 0.29f, 0.30f, 0.10f, 0.30f}, {2, 6}},
        {"all-zero openness never blinks", {0, 0, 0, 0, 0}, {}},
        {"closed from the start is not a blink", {0.05f, 0.05f, 0.30f}, {}},
    };
    for (const Case& c : cases) {
        BlinkDetector detector;
        std::vector<int> blinks;
        for (std::size_t i = 0; i < c.openness.size(); ++i)
            if (detector.update(c.openness[i])) blinks.push_back(static_cast<int>(i));
        EXPECT_EQ(blinks, c.blinksAt) << c.name;
    }
}

TEST(BlinkDetector, FirstValueAfterAResetOpensAndABlinkLeavesItOpen) {
    BlinkDetector detector;
    detector.update(0);
    EXPECT_EQ(detector.state, BlinkDetector::State::open);

    // Assigning a default-constructed detector is the reset. Its first value leaves the state open
    // even when that value is zero, as the check above shows.
    detector = BlinkDetector();
    for (float o : {0.3f, 0.1f}) detector.update(o);
    EXPECT_EQ(detector.state, BlinkDetector::State::closed);
    EXPECT_TRUE(detector.update(0.3f));
    EXPECT_EQ(detector.state, BlinkDetector::State::open);
    EXPECT_FLOAT_EQ(detector.peak, 0.3f);
}

}  // namespace
