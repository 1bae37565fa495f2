// The guide's window under the offscreen platform, driven by its own timer
// over a desktop and clock of the test's own: what it says for each step,
// that its button switches the bus on and the window then goes, and that a
// guide with nothing to explain stays out of sight and goes by itself.

#include <QGuiApplication>
#include <QScreen>

#include "app/prompts/AccessibilityGuidePanel.h"
#include "tests/lockscreen/QtOffscreen.h"
#include "tests/support/FakeClock.h"

namespace {

::testing::Environment* const qt = ::testing::AddGlobalTestEnvironment(new QtOffscreen);

class FakeSystem : public AccessibilitySystem {
public:
    AccessibilityFacts now{false, true, true, false};
    int turnOns = 0;
    AccessibilityFacts facts() override { return now; }
    bool turnOnBus() override {
        ++turnOns;
        now.busEnabled = true;
        return true;
    }
};

class AccessibilityGuideWindow : public ::testing::Test {
protected:
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    FakeClock clock;

    void TearDown() override { AccessibilityHelper::hide(); }

    static bool panelShows(const QString& title) {
        return processEventsUntil([&] {
            const AccessibilityGuidePanel* panel = AccessibilityHelper::panel();
            return panel && panel->isVisible() && panel->title() == title;
        });
    }
};

TEST_F(AccessibilityGuideWindow, TheButtonTurnsTheBusOnAndTheGuideGoes) {
    AccessibilityHelper::show(system, clock);
    const AccessibilityGuide::Texts texts = AccessibilityGuide::textsFor(AccessibilityGuide::Step::turnOnBus);
    ASSERT_TRUE(panelShows(QString::fromStdString(texts.title)));
    AccessibilityGuidePanel* panel = AccessibilityHelper::panel();
    EXPECT_EQ(panel->detail().toStdString(), texts.detail);
    ASSERT_TRUE(panel->button()->isVisible());
    EXPECT_EQ(panel->button()->text().toStdString(), texts.button);
    // In the middle of the screen, whole.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(panel->geometry())) << panel->geometry().x() << "," << panel->geometry().y();
    EXPECT_LE(std::abs(panel->geometry().center().x() - available.center().x()), 1);

    panel->button()->click();
    EXPECT_EQ(system->turnOns, 1);
    EXPECT_TRUE(processEventsUntil([] { return !AccessibilityHelper::isOpen(); }));
    EXPECT_EQ(AccessibilityHelper::panel(), nullptr);
}

TEST_F(AccessibilityGuideWindow, StepsVeyraCannotTakeHaveNoButton) {
    system->now = {false, true, false, std::nullopt};
    AccessibilityHelper::show(system, clock);
    const AccessibilityGuide::Texts install = AccessibilityGuide::textsFor(AccessibilityGuide::Step::installBus);
    ASSERT_TRUE(panelShows(QString::fromStdString(install.title)));
    EXPECT_FALSE(AccessibilityHelper::panel()->button()->isVisible());
    EXPECT_EQ(AccessibilityHelper::panel()->detail().toStdString(), install.detail);

    // The same window follows the desktop: now a Wayland session.
    system->now.wayland = true;
    const AccessibilityGuide::Texts x11 = AccessibilityGuide::textsFor(AccessibilityGuide::Step::needX11);
    ASSERT_TRUE(panelShows(QString::fromStdString(x11.title)));
    EXPECT_FALSE(AccessibilityHelper::panel()->button()->isVisible());
}

TEST_F(AccessibilityGuideWindow, NothingToExplainStaysOutOfSightThenGoes) {
    system->now.busEnabled = std::nullopt;
    AccessibilityHelper::show(system, clock);
    // A few looks at the desktop, ten a second.
    QElapsedTimer waited;
    waited.start();
    processEventsUntil([&] { return waited.elapsed() > 350; });
    ASSERT_TRUE(AccessibilityHelper::isOpen());
    EXPECT_FALSE(AccessibilityHelper::panel()->isVisible());
    clock.advance(AccessibilityGuide::patience + 0.2);
    EXPECT_TRUE(processEventsUntil([] { return !AccessibilityHelper::isOpen(); }));
}

TEST_F(AccessibilityGuideWindow, ShowingAgainReplacesTheGuide) {
    AccessibilityHelper::show(system, clock);
    ASSERT_TRUE(
        panelShows(QString::fromStdString(AccessibilityGuide::textsFor(AccessibilityGuide::Step::turnOnBus).title)));
    auto other = std::make_shared<FakeSystem>();
    other->now = {true, false, false, std::nullopt};
    AccessibilityHelper::show(other, clock);
    ASSERT_TRUE(
        panelShows(QString::fromStdString(AccessibilityGuide::textsFor(AccessibilityGuide::Step::needX11).title)));
    // The first guide's timer is gone with it: nothing puts its step back.
    QElapsedTimer waited;
    waited.start();
    processEventsUntil([&] { return waited.elapsed() > 350; });
    EXPECT_EQ(AccessibilityHelper::panel()->title().toStdString(),
              AccessibilityGuide::textsFor(AccessibilityGuide::Step::needX11).title);
    EXPECT_FALSE(AccessibilityHelper::panel()->button()->isVisible());
}

}  // namespace
