// The accessibility guide's rules on a desktop and a clock of the test's
// own: which step it explains for what the desktop says, that it goes the
// moment Veyra is trusted, and how long it waits for something to explain.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/prompts/AccessibilityGuide.h"
#include "tests/support/FakeClock.h"

namespace {

using Step = AccessibilityGuide::Step;

// X11, typing possible, the accessibility bus installed: `enabled` decides.
AccessibilityFacts x11(std::optional<bool> enabled) { return {false, true, true, enabled}; }

// Stands in for the desktop. `now` is what every look returns, `looks` counts calls to facts() so
// a test can prove that a closed guide stops asking, and `turnOns` counts presses of the guide's
// button.
class FakeSystem : public AccessibilitySystem {
public:
    AccessibilityFacts now = x11(false);
    bool turnOnWorks = true;
    int looks = 0;
    int turnOns = 0;

    AccessibilityFacts facts() override {
        ++looks;
        return now;
    }
    // A failing turn-on leaves busEnabled as it was, so the next look still reports the bus off
    // and the guide keeps its step. A working one sets busEnabled to true, which the next update
    // reads as trusted.
    bool turnOnBus() override {
        ++turnOns;
        if (turnOnWorks) now.busEnabled = true;
        return turnOnWorks;
    }
};

// Facts run in the order Wayland, typing possible, bus installed, bus enabled. The rows fix a
// priority: Wayland wins over everything, then missing typing, then a missing bus, then the bus
// switch. An unanswered switch (nullopt) gives no step at all rather than a guess.
TEST(AccessibilityGuideStep, FollowsWhatTheUserCanDoFirst) {
    struct Case {
        const char* name;
        AccessibilityFacts facts;
        std::optional<Step> step;
    };
    const std::vector<Case> cases = {
        {"all there and on", x11(true), Step::trusted},
        {"bus off", x11(false), Step::turnOnBus},
        {"bus not answering: nothing to explain yet", x11(std::nullopt), std::nullopt},
        {"no bus installed", {false, true, false, std::nullopt}, Step::installBus},
        {"no bus installed, even if a stale answer said on", {false, true, false, true}, Step::installBus},
        {"no typing on this display", {false, false, true, true}, Step::noKeys},
        {"no typing and no bus: typing first", {false, false, false, std::nullopt}, Step::noKeys},
        {"Wayland, whatever else", {true, true, true, true}, Step::needX11},
        {"Wayland without typing or bus", {true, false, false, std::nullopt}, Step::needX11},
    };
    for (const Case& c : cases) EXPECT_EQ(AccessibilityGuide::stepFor(c.facts), c.step) << c.name;
}

// Only turnOnBus is something the guide can do itself, so only its texts carry a button label.
// Every step still needs a non-empty title and detail.
TEST(AccessibilityGuideStep, OnlyTurningTheBusOnHasAButton) {
    for (const Step step : {Step::turnOnBus, Step::installBus, Step::needX11, Step::noKeys}) {
        const AccessibilityGuide::Texts texts = AccessibilityGuide::textsFor(step);
        EXPECT_FALSE(texts.title.empty());
        EXPECT_FALSE(texts.detail.empty());
        EXPECT_EQ(texts.button.empty(), step != Step::turnOnBus) << texts.title;
    }
    EXPECT_NE(AccessibilityGuide::textsFor(Step::installBus).detail.find("at-spi2-core"), std::string::npos);
    EXPECT_NE(AccessibilityGuide::textsFor(Step::needX11).title.find("X11"), std::string::npos);
}

// tick() moves the fake clock by one interval before asking for the view, as one firing of the
// panel's timer would.
class AccessibilityGuideTiming : public ::testing::Test {
protected:
    FakeSystem system;
    FakeClock clock;
    // Declared after system and clock so that both are built before the guide, since members
    // initialize in declaration order.
    AccessibilityGuide guide{system, clock};

    AccessibilityGuide::View tick() {
        clock.advance(AccessibilityGuide::interval);
        return guide.update();
    }
};

// Trust is noticed by the next update however it came about, and that update returns a default
// View (closed, no step).
TEST_F(AccessibilityGuideTiming, GoesAtTheFirstLookAfterTrustArrivesByAnyMeans) {
    guide.show();
    EXPECT_EQ(tick(), (AccessibilityGuide::View{true, Step::turnOnBus}));
    // Switched on elsewhere (another settings tool), not through the button.
    system.now.busEnabled = true;
    EXPECT_EQ(tick(), AccessibilityGuide::View{});
    EXPECT_FALSE(guide.isOpen());
    // Closed, it no longer asks the desktop.
    const int looks = system.looks;
    tick();
    EXPECT_EQ(system.looks, looks);
}

TEST_F(AccessibilityGuideTiming, AlreadyTrustedClosesAtOnce) {
    system.now = x11(true);
    guide.show();
    EXPECT_TRUE(guide.isOpen());
    EXPECT_FALSE(tick().open);
}

// While nothing answers, each update reports open with no step up to the patience bound, and the
// first tick past it closes the guide.
TEST_F(AccessibilityGuideTiming, GoesByItselfAfterTenSecondsWithNothingToExplain) {
    system.now = x11(std::nullopt);
    guide.show();
    // Waiting: open, nothing shown.
    for (int i = 0; i < 99; ++i) ASSERT_EQ(tick(), (AccessibilityGuide::View{true, std::nullopt})) << i;
    clock.advance(0.09);
    EXPECT_TRUE(guide.update().open) << "10.0 s after show()";
    EXPECT_FALSE(tick().open) << "past 10 s";
}

// Once a step has been found, the patience bound no longer applies: sixty seconds later the guide
// is still up on the same step.
TEST_F(AccessibilityGuideTiming, ExplainsLateAndThenStaysPastTenSeconds) {
    system.now = x11(std::nullopt);
    guide.show();
    clock.advance(9.9);
    EXPECT_EQ(guide.update(), (AccessibilityGuide::View{true, std::nullopt}));
    system.now = x11(false);
    EXPECT_EQ(tick(), (AccessibilityGuide::View{true, Step::turnOnBus}));
    clock.advance(60);
    EXPECT_EQ(guide.update(), (AccessibilityGuide::View{true, Step::turnOnBus}));
}

// After a step has been shown, a look that gets no answer closes the guide at once instead of
// waiting out the remaining patience.
TEST_F(AccessibilityGuideTiming, GoesWhenWhatItExplainedStopsAnswering) {
    guide.show();
    EXPECT_EQ(tick().step, Step::turnOnBus);
    system.now = x11(std::nullopt);
    EXPECT_FALSE(tick().open) << "well within the ten seconds";
}

// The step is recomputed on every look, so installing the bus moves the guide from installBus to
// turnOnBus.
TEST_F(AccessibilityGuideTiming, FollowsTheStepAsTheDesktopChanges) {
    system.now = {false, true, false, std::nullopt};
    guide.show();
    EXPECT_EQ(tick().step, Step::installBus);
    // Installed meanwhile: the bus is there but off.
    system.now = x11(false);
    EXPECT_EQ(tick().step, Step::turnOnBus);
}

// turnOn() passes on the system's answer. A failure keeps the step, success closes the guide on
// the next tick, and both presses reach the system.
TEST_F(AccessibilityGuideTiming, TheButtonsFailureLeavesTheGuideUpAndSuccessClosesIt) {
    guide.show();
    EXPECT_EQ(tick().step, Step::turnOnBus);
    system.turnOnWorks = false;
    EXPECT_FALSE(guide.turnOn());
    EXPECT_EQ(tick(), (AccessibilityGuide::View{true, Step::turnOnBus}));
    system.turnOnWorks = true;
    EXPECT_TRUE(guide.turnOn());
    EXPECT_FALSE(tick().open);
    EXPECT_EQ(system.turnOns, 2);
}

// show() restarts both the patience clock and the memory of a shown step. Closed at 10.5 s, a new
// showing is still open 9.5 s later, and a step seen before re-showing does not make a later
// unanswered look close the guide at once.
TEST_F(AccessibilityGuideTiming, ShowingAgainStartsTheWaitOver) {
    system.now = x11(std::nullopt);
    guide.show();
    clock.advance(10.5);
    EXPECT_FALSE(guide.update().open);
    guide.show();
    clock.advance(9.5);
    EXPECT_TRUE(guide.update().open);
    // A step seen in the earlier showing does not count in this one.
    guide.show();
    system.now = x11(false);
    EXPECT_EQ(tick().step, Step::turnOnBus);
    guide.show();
    system.now = x11(std::nullopt);
    EXPECT_TRUE(tick().open);
}

}  // namespace
