// The lock-screen badge under Qt's offscreen platform: one window for the
// life of the indicator, lifted once; the last call winning over a fade in
// progress; where the badge sits; what it says in each state; that it asks
// never to take the focus or a click; and the log line where it cannot rise
// above the locker.

#include <QGuiApplication>
#include <QImage>
#include <QMessageLogContext>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <chrono>
#include <thread>

#include "app/core/Dispatch.h"
#include "app/lockscreen/LockScreenBadge.h"
#include "app/lockscreen/LockScreenIndicator.h"
#include "app/store/Log.h"
#include "tests/lockscreen/QtOffscreen.h"
#include "tests/store/TempHome.h"

namespace {

using namespace std::chrono_literals;

::testing::Environment* const qt = ::testing::AddGlobalTestEnvironment(new QtOffscreen);

// The offscreen platform has no window opacity and says so at every step of
// every fade; the fades are checked here through the widget's own value.
const QtMessageHandler quietFades =
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.startsWith("This plugin does not support")) return;
        if (quietFades) quietFades(type, context, message);
    });

const char kNoWayAbove[] = "lock screen indicator: SkyLight is not available";

// Runs the main queue and Qt's events together, as the application does.
bool settle(const std::function<bool()>& done) {
    return Dispatch::runMain(
        [&] {
            QApplication::processEvents();
            return done();
        },
        20s);
}

// Runs both for a while whatever happens, to let fades that should not end
// anything end.
void idle(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    settle([&] { return std::chrono::steady_clock::now() >= until; });
}

// Light pixels below the eye in the window as drawn: the line's words.
int lineInk(QWidget& window) {
    const QImage drawn = window.grab().toImage();
    int ink = 0;
    for (int y = drawn.height() * 2 / 3; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb p = drawn.pixel(x, y);
            if (qAlpha(p) > 128 && qGray(p) > 128) ++ink;
        }
    return ink;
}

class LockScreenIndicatorTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(Store::logURL().parent_path());
    }
    void TearDown() override {
        logQueue().sync([] {});
        TempHome::TearDown();
    }

    // An indicator whose lift only counts, succeeding as told.
    LockScreenIndicator counting(bool lifts = true) {
        return LockScreenIndicator([this, lifts](QWidget&) {
            ++this->lifts;
            return lifts;
        });
    }

    static const LockScreenBadge& badge(const LockScreenIndicator& indicator) {
        return *indicator.window()->findChild<LockScreenBadge*>();
    }

    // Shown and faded in.
    static bool up(const LockScreenIndicator& indicator) {
        return indicator.window() && indicator.window()->isVisible() && indicator.window()->windowOpacity() == 1.0;
    }

    std::vector<std::string> logged() {
        logQueue().sync([] {});
        std::vector<std::string> messages;
        std::istringstream text(read(Store::logURL()));
        for (std::string line; std::getline(text, line);) messages.push_back(line.substr(line.find(' ') + 1));
        return messages;
    }

    int lifts = 0;
};

TEST_F(LockScreenIndicatorTest, ShowingAgainReusesTheWindowAndLiftsItOnce) {
    LockScreenIndicator indicator = counting();
    indicator.show(IndicatorState::scanning);
    ASSERT_TRUE(settle([&] { return up(indicator); }));
    QWidget* first = indicator.window();
    EXPECT_EQ(first->windowOpacity(), 1.0);

    indicator.show(IndicatorState::recognized);
    ASSERT_TRUE(settle([&] { return indicator.generation() == 2; }));
    EXPECT_EQ(indicator.window(), first);
    EXPECT_EQ(lifts, 1);
    EXPECT_EQ(indicator.model().state(), IndicatorState::recognized);

    // After a full hide the same window comes back, still lifted only once.
    indicator.hide();
    ASSERT_TRUE(settle([&] { return !first->isVisible(); }));
    indicator.show(IndicatorState::scanning);
    ASSERT_TRUE(settle([&] { return up(indicator); }));
    EXPECT_EQ(indicator.window(), first);
    EXPECT_EQ(lifts, 1);
    EXPECT_EQ(indicator.generation(), 4);
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->findChild<LockScreenBadge*>()) ++windows;
    EXPECT_EQ(windows, 1);
}

TEST_F(LockScreenIndicatorTest, HideFadesOutAndThenOrdersTheWindowOut) {
    LockScreenIndicator indicator = counting();
    indicator.hide();
    idle(50ms);
    EXPECT_EQ(indicator.window(), nullptr) << "hiding makes no window";
    EXPECT_EQ(indicator.generation(), 0) << "and counts for nothing without one";

    indicator.show(IndicatorState::scanning);
    ASSERT_TRUE(settle([&] { return up(indicator); }));
    indicator.hide();
    ASSERT_TRUE(settle([&] { return indicator.window()->windowOpacity() < 1.0; }));
    EXPECT_TRUE(indicator.window()->isVisible()) << "it fades before it goes";
    ASSERT_TRUE(settle([&] { return !indicator.window()->isVisible(); }));
    EXPECT_EQ(indicator.window()->windowOpacity(), 0.0);
    EXPECT_EQ(indicator.generation(), 2);
}

// The unlocker hides the badge at the end of one scan and shows it at the
// start of the next; the older fade-out must not take the new badge away.
TEST_F(LockScreenIndicatorTest, AShowDuringAFadeOutKeepsTheBadgeWithTheNewState) {
    struct Case {
        std::string name;
        // How far the fade-out gets before the show: not at all, or halfway.
        bool waitForFade;
    };
    for (const Case& c : std::vector<Case>{{"straight after", false}, {"halfway through the fade", true}}) {
        SCOPED_TRACE(c.name);
        LockScreenIndicator indicator = counting();
        indicator.show(IndicatorState::scanning);
        ASSERT_TRUE(settle([&] { return up(indicator); }));
        indicator.hide();
        if (c.waitForFade) {
            ASSERT_TRUE(settle([&] {
                const double opacity = indicator.window()->windowOpacity();
                return opacity > 0.0 && opacity < 0.8;
            }));
        }
        indicator.show(IndicatorState::failed);
        // Well past the end of the fade-out that was interrupted.
        idle(std::chrono::milliseconds(3 * LockScreenIndicator::fadeMilliseconds));
        EXPECT_TRUE(up(indicator));
        EXPECT_EQ(indicator.model().state(), IndicatorState::failed);
        EXPECT_EQ(badge(indicator).text(), "Enter your password");
        EXPECT_EQ(indicator.generation(), 3);
    }
}

TEST_F(LockScreenIndicatorTest, TheLineFollowsTheCheck) {
    LockScreenIndicator indicator = counting();
    // A check as the unlocker runs it, then its failure.
    const std::vector<std::pair<IndicatorState, QString>> sequence = {
        {IndicatorState::scanning, " "}, {IndicatorState::recognized, "Blink to unlock"},
        {IndicatorState::success, " "},  {IndicatorState::failed, "Enter your password"},
        {IndicatorState::scanning, " "},
    };
    long shown = 0;
    for (const auto& [state, text] : sequence) {
        SCOPED_TRACE(static_cast<int>(state));
        indicator.show(state);
        ++shown;
        ASSERT_TRUE(settle([&] { return indicator.generation() == shown; }));
        EXPECT_EQ(badge(indicator).text(), text);
        EXPECT_EQ(badge(indicator).glyph().state(), state);
        EXPECT_EQ(LockScreenBadge::text(state), text);
    }
    // The line is really drawn under the eye, in the window as it shows.
    struct Drawn {
        IndicatorState state;
        bool ink;
    };
    for (const Drawn& d : std::vector<Drawn>{
             {IndicatorState::recognized, true}, {IndicatorState::scanning, false}, {IndicatorState::failed, true}}) {
        SCOPED_TRACE(static_cast<int>(d.state));
        indicator.show(d.state);
        ++shown;
        ASSERT_TRUE(settle([&] { return indicator.generation() == shown && badge(indicator).lineOpacity() == 1.0; }));
        EXPECT_EQ(lineInk(*indicator.window()) > 30, d.ink) << lineInk(*indicator.window());
    }

    // A new line fades in; the same line again does not flicker.
    indicator.show(IndicatorState::recognized);
    ++shown;
    ASSERT_TRUE(settle([&] { return indicator.generation() == shown; }));
    EXPECT_LT(badge(indicator).lineOpacity(), 1.0);
    EXPECT_TRUE(settle([&] { return badge(indicator).lineOpacity() == 1.0; }));
    indicator.show(IndicatorState::recognized);
    ++shown;
    ASSERT_TRUE(settle([&] { return indicator.generation() == shown; }));
    EXPECT_EQ(badge(indicator).lineOpacity(), 1.0);

    // A blank line keeps its height, so the eye stays where it was.
    EXPECT_GT(badge(indicator).line().sizeHint().height(), 0);
    EXPECT_EQ(badge(indicator).glyph().size(), QSize(84, 84));
    EXPECT_EQ(badge(indicator).line().font().pixelSize(), 15);
    EXPECT_EQ(badge(indicator).line().font().weight(), QFont::Medium);
}

TEST_F(LockScreenIndicatorTest, SitsCentredJustAboveTheMiddleOfTheScreen) {
    struct Case {
        QRect screen;
        QPoint topLeft;
    };
    const std::vector<Case> cases = {
        // The lower edge 10 above the middle: 400 − 10 − 170 = 220.
        {QRect(0, 0, 1280, 800), QPoint(530, 220)},
        {QRect(1920, 0, 1920, 1080), QPoint(1920 + 960 - 110, 540 - 10 - 170)},
        {QRect(0, 200, 1024, 768), QPoint(512 - 110, 200 + 384 - 10 - 170)},
    };
    for (const Case& c : cases) EXPECT_EQ(LockScreenIndicator::placement(c.screen), c.topLeft) << c.screen.x();

    LockScreenIndicator indicator = counting();
    indicator.show(IndicatorState::scanning);
    ASSERT_TRUE(settle([&] { return up(indicator); }));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = indicator.window()->frameGeometry();
    EXPECT_EQ(frame.size(), QSize(220, 170));
    EXPECT_EQ(frame.left() + 110, screen.left() + screen.width() / 2);
    EXPECT_EQ(frame.bottom() + 1, screen.top() + screen.height() / 2 - 10);
}

// The offscreen platform gives the focus to whatever it shows, so only the
// request is visible here; the X11 tests show the locker keeping the keys.
TEST_F(LockScreenIndicatorTest, AsksNeverToTakeTheKeysOrAClick) {
    LockScreenIndicator indicator = counting();
    indicator.show(IndicatorState::scanning);
    ASSERT_TRUE(settle([&] { return indicator.window() != nullptr; }));
    const QWidget& window = *indicator.window();
    const Qt::WindowFlags flags = window.windowFlags();
    for (const Qt::WindowType flag :
         {Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput, Qt::FramelessWindowHint,
          Qt::NoDropShadowWindowHint, Qt::WindowStaysOnTopHint, Qt::BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(window.focusPolicy(), Qt::NoFocus);
}

TEST_F(LockScreenIndicatorTest, WithoutAWayAboveTheLockerItSaysSoOnceAndShowsAnyway) {
    struct Case {
        std::string name;
        bool lifts;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"lifted", true, {}},
        {"not lifted", false, {kNoWayAbove}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Store::logURL());
        LockScreenIndicator indicator = counting(c.lifts);
        indicator.show(IndicatorState::scanning);
        indicator.show(IndicatorState::recognized);
        ASSERT_TRUE(settle([&] { return indicator.generation() == 2 && up(indicator); }));
        EXPECT_EQ(logged(), c.log);
    }

    // The platform's own lift finds no X server under the offscreen platform.
    std::filesystem::remove(Store::logURL());
    LockScreenIndicator real;
    real.show(IndicatorState::scanning);
    ASSERT_TRUE(settle([&] { return up(real); }));
    EXPECT_EQ(logged(), std::vector<std::string>{kNoWayAbove});
}

TEST_F(LockScreenIndicatorTest, CallsFromOtherThreadsRunOnTheMainQueueInOrder) {
    LockScreenIndicator indicator = counting();
    std::thread unlocker([&] {
        indicator.show(IndicatorState::scanning);
        indicator.show(IndicatorState::recognized);
        indicator.hide();
        indicator.show(IndicatorState::success);
    });
    unlocker.join();
    ASSERT_TRUE(settle([&] { return indicator.generation() == 4; }));
    idle(std::chrono::milliseconds(3 * LockScreenIndicator::fadeMilliseconds));
    EXPECT_TRUE(up(indicator));
    EXPECT_EQ(indicator.model().state(), IndicatorState::success);
    EXPECT_EQ(lifts, 1);
}

// Work still queued when the indicator goes finds nothing to touch.
TEST_F(LockScreenIndicatorTest, WorkQueuedForAnIndicatorThatIsGoneDoesNothing) {
    {
        LockScreenIndicator indicator = counting();
        indicator.show(IndicatorState::scanning);
        indicator.hide();
    }
    idle(50ms);
    EXPECT_EQ(lifts, 0);
}

// The last owner may let go on another thread (the unlocker's queue); the
// window still goes on the main thread, after the badge is done with the
// model.
TEST_F(LockScreenIndicatorTest, ReleasedOnAnotherThreadTheWindowGoesOnTheMainThread) {
    auto indicator = std::make_unique<LockScreenIndicator>([](QWidget&) { return true; });
    indicator->show(IndicatorState::recognized);
    ASSERT_TRUE(settle([&] { return up(*indicator); }));
    indicator->hide();
    const QPointer<QWidget> window = indicator->window();
    std::thread([&] { indicator.reset(); }).join();
    EXPECT_FALSE(window.isNull()) << "not from the other thread";
    EXPECT_TRUE(settle([&] { return window.isNull(); }));
}

}  // namespace
