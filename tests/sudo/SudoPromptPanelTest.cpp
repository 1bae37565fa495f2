// The floating prompt's panel under the offscreen platform: where it sits,
// that it never takes the focus, what it says in each state, and that the
// prompt shows and closes it through the interface it installs.

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "app/core/Dispatch.h"
#include "app/sudo/SudoPromptPanel.h"
#include "tests/lockscreen/QtOffscreen.h"

namespace {

::testing::Environment* const qt = ::testing::AddGlobalTestEnvironment(new QtOffscreen);

// The reason, the headline once a face is recognised, and the headline on success, as
// FollowsTheModelsState shows.
const SudoPrompt::Texts kTexts{"sudo in Terminal", "Blink to approve", "Approved"};

TEST(SudoPromptPanel, SitsAtTheTopCentreOfTheScreen) {
    IndicatorModel model(IndicatorState::scanning);
    SudoPromptPanel panel(kTexts, model);
    panel.show();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // 340 by 76, 10 pixels below the top of the available area, and centred: the left edge plus
    // half the width, 170, is the middle.
    EXPECT_EQ(panel.size(), QSize(340, 76));
    EXPECT_EQ(panel.geometry().top(), available.top() + 10);
    EXPECT_EQ(panel.geometry().left() + 170, available.left() + available.width() / 2);

    // For an available area at (100, 30) and 1920 wide: x = 100 + 960 − 170 = 890, y = 30 + 10 =
    // 40.
    EXPECT_EQ(SudoPromptPanel::placement(QRect(100, 30, 1920, 1050)), QPoint(100 + 960 - 170, 40));
}

// The offscreen platform hands the focus to every window it shows, so here
// only the request is visible; the X11 tests show the panel leaving the
// focus where it was.
TEST(SudoPromptPanel, AsksNeverToTakeTheFocusAndToFloatAbove) {
    IndicatorModel model(IndicatorState::scanning);
    SudoPromptPanel panel(kTexts, model);
    const Qt::WindowFlags flags = panel.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    // The mask compares only the window type, apart from the hint flags checked above.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel.focusPolicy(), Qt::NoFocus);
}

TEST(SudoPromptPanel, FollowsTheModelsState) {
    IndicatorModel model(IndicatorState::scanning);
    SudoPromptPanel panel(kTexts, model);
    EXPECT_EQ(panel.reason(), "sudo in Terminal");
    // Scanning and failed have fixed headlines; recognized and success take theirs from the texts.
    const std::vector<std::pair<IndicatorState, QString>> sequence = {
        {IndicatorState::scanning, "Look at the camera"},
        {IndicatorState::recognized, "Blink to approve"},
        {IndicatorState::success, "Approved"},
        {IndicatorState::failed, "Not recognized"},
    };
    for (const auto& [state, headline] : sequence) {
        model.setState(state);
        EXPECT_EQ(panel.headline(), headline);
        // The glyph follows the same state.
        EXPECT_EQ(panel.glyph().state(), state);
    }
}

TEST(SudoPromptPanel, AReasonTooLongForOneLineIsCut) {
    IndicatorModel model(IndicatorState::scanning);
    SudoPrompt::Texts texts = kTexts;
    texts.reason = "sudo in " + std::string(200, 'W');
    SudoPromptPanel panel(texts, model);
    // An over-long reason is cut with an ellipsis, U+2026, and comes out shorter than the 200 W's.
    EXPECT_TRUE(panel.reason().endsWith(QChar(0x2026))) << panel.reason().toStdString();
    EXPECT_LT(panel.reason().size(), 200);
}

TEST(SudoPromptPanel, ThePromptShowsAndClosesItOnceInstalled) {
    SudoPromptPanel::install();
    // Counts the visible top-level panels.
    const auto panels = [] {
        int shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (dynamic_cast<SudoPromptPanel*>(w) && w->isVisible()) ++shown;
        return shown;
    };
    // Runs the main queue, pumping Qt's events on each turn, until done holds or 20 s pass.
    const auto settle = [](const std::function<bool()>& done) {
        return Dispatch::runMain(
            [&] {
                QApplication::processEvents();
                return done();
            },
            std::chrono::seconds(20));
    };
    SudoPrompt::show("sudo in Terminal", "Blink to approve", "Approved");
    ASSERT_TRUE(settle([&] { return panels() == 1; }));
    SudoPrompt::recognized();
    ASSERT_TRUE(settle([&] { return SudoPrompt::model().state() == IndicatorState::recognized; }));
    SudoPrompt::hide(true);
    // After a success verdict the panel is gone and the prompt no longer reports showing.
    EXPECT_TRUE(settle([&] { return panels() == 0 && !SudoPrompt::isShowing(); })) << "closed after the verdict";
    SudoPrompt::usePanels({});
}

}  // namespace
