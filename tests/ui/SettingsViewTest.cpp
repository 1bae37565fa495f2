// The settings page in the real widgets on an Xvfb display: the toggles and
// what they store, the keyring warning, the sudo and restart sheets that
// close themselves once the status changes, the looks with their naming and
// delete alerts, the footer of a hidden tray icon; a screenshot of each
// state, which must fit a 1280 × 800 screen.

#include "app/ui/SettingsView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/store/Store.h"
#include "app/ui/CommandSheet.h"
#include "app/ui/Sheets.h"
#include "app/ui/TestSheet.h"
#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"
#include "tests/store/TempHome.h"
#include "tests/ui/FakeSystem.h"
#include "tests/ui/UiTest.h"
#include "tests/update/UpdateFakes.h"

namespace fs = std::filesystem;

namespace {

// Buttons are pressed with click(): the page scrolls, and a press at a
// point scrolled out of view would land elsewhere.
class SettingsViewTest : public TempHome {
protected:
    // Each test gets an Updater over a fake bundle at 1.4.2 with automatic checking read as on. It
    // also gets saved faces with a primary entry and two looks, Glasses and Hat, which the looks
    // test names and deletes.
    void SetUp() override {
        REQUIRE_DESKTOP();
        TempHome::SetUp();
        UpdateTest::makeBundle(home / "Veyra.app", "dev.veyra.app", "1.4.2");
        Updater::Environment env;
        env.feedURL = "https://h/appcast.json";
        env.http = std::make_shared<UpdateTest::FakeHttp>();
        env.tools = std::make_shared<UpdateTest::FakeTools>();
        env.bundle = home / "Veyra.app";
        env.temporaryDirectory = home;
        env.bundleInfo = readBundleInfo;
        env.isWritable = isWritableFolder;
        env.randomUUID = [] { return std::string("U"); };
        env.readCheckAutomatically = [] { return std::optional<bool>(true); };
        env.writeCheckAutomatically = [](bool) {};
        updater = std::make_unique<Updater>(env);
        Faces faces;
        faces.primary = {{1, 0}};
        faces.addLook("Glasses", {{0, 1}});
        faces.addLook("Hat", {{0, 1}});
        ASSERT_FALSE(Store::saveFaces(faces));
    }
    void TearDown() override {
        view.reset();
        state.reset();
        QApplication::processEvents();
        TempHome::TearDown();
    }
    void open() {
        // The page goes before the state it observes.
        view.reset();
        // A fresh state read from the FakeSystem and refreshed before the page is built, so the
        // page opens on current values.
        state = std::make_unique<AppState>(system.environment());
        state->refresh();
        SettingsView::Actions actions;
        actions.reportBug = [this] { ++bugReports; };
        actions.quit = [this] { ++quits; };
        // Stands in for the real sheets. It records which sheet was asked for and whether to
        // enable, as "sudo off" or "restart on", and returns a CommandSheet owned by the given
        // parent.
        auto sheet = [this](const char* what, bool enable, QWidget* parent) -> QDialog* {
            auto* s = new CommandSheet(enable ? "Use Your Face for sudo" : "Stop Using Your Face for sudo", "",
                                       std::string("sudo sh ") + what + (enable ? " enable" : " disable"), parent);
            sheets.push_back(std::string(what) + (enable ? " on" : " off"));
            return s;
        };
        actions.sudoSheet = [sheet](bool enable, QWidget* parent) { return sheet("sudo", enable, parent); };
        actions.restartSheet = [sheet](bool enable, QWidget* parent) { return sheet("restart", enable, parent); };
        view = std::make_unique<SettingsView>(*state, *updater, actions);
        view->setWindowTitle("Veyra");
        view->show();
        settle();
    }
    static void settle() {
        // Five rounds of events and a 20 ms wait, so layout and queued updates finish before
        // anything is measured or clicked.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        QTest::qWait(20);
    }
    QCheckBox* toggle(const QString& text) {
        // Found by exact text whether shown or not; nullptr when no box has that text.
        for (auto* box : view->findChildren<QCheckBox*>())
            if (box->text() == text) return box;
        return nullptr;
    }
    QAbstractButton* button(QWidget& in, const QString& text) {
        for (auto* b : in.findChildren<QAbstractButton*>())
            if (b->text() == text && b->isVisibleTo(&in)) return b;
        return nullptr;
    }
    void look(QWidget& widget, const std::string& name) {
        settle();
        // The whole window, frame included, must fit 1280 × 800.
        EXPECT_LE(widget.window()->frameGeometry().width(), 1280) << name;
        EXPECT_LE(widget.window()->frameGeometry().height(), 800) << name;
        // Nothing sticks out past the right edge, where it would be cut.
        for (QAbstractButton* b : widget.findChildren<QAbstractButton*>()) {
            if (!b->isVisibleTo(&widget) || b->text().isEmpty()) continue;
            // Right edge in the widget's coordinates: a 120-wide button at x 900 in a 1000-wide
            // page ends at 1020 and fails.
            const int right = b->mapTo(&widget, QPoint(b->width(), 0)).x();
            EXPECT_LE(right, widget.width()) << name << ": \"" << b->text().toStdString() << "\" is cut";
        }
        UiTest::screenshot(widget, "settings-" + name);
    }

    UiTest::FakeSystem system;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SettingsView> view;
    std::vector<std::string> sheets;
    int bugReports = 0;
    int quits = 0;
};

TEST_F(SettingsViewTest, TogglesStoreTheirSettings) {
    open();
    look(*view, "ready");
    struct Case {
        const char* toggle;
        const char* key;
        std::function<bool()> field;
    };
    const std::vector<Case> cases{
        {"Unlock the lock screen", "lockScreenEnabled", [this] { return state->lockScreenEnabled(); }},
        {"Fill in admin password popups", "adminPromptEnabled", [this] { return state->adminPromptEnabled(); }},
        {"Show in the tray", "menuBarIconShown", [this] { return state->menuBarIconShown(); }},
    };
    // Each toggle must flip its field in the state and the stored default under its key, from
    // whatever it showed before.
    for (const Case& c : cases) {
        QCheckBox* box = toggle(c.toggle);
        ASSERT_TRUE(box) << c.toggle;
        const bool before = box->isChecked();
        box->click();
        settle();
        EXPECT_EQ(c.field(), !before) << c.toggle;
        EXPECT_EQ(Store::defaults().boolean(c.key), !before) << c.toggle;
    }
    // Open at login reaches the FakeSystem through setLoginItem, not the defaults.
    toggle("Open at login")->click();
    EXPECT_TRUE(system.loginItem);
    // Report a Bug… must call the reportBug action once.
    button(*view, "Report a Bug…")->click();
    EXPECT_EQ(bugReports, 1);
}

TEST_F(SettingsViewTest, TheKeyringToggleAsksFirstAndOffNeverAsks) {
    open();
    // Cancel first, then Turn On: the alert opens each time before anything changes, and only Turn
    // On switches the setting on.
    for (const char* answer : {"Cancel", "Turn On"}) {
        toggle("Fill in keyring password popups")->click();
        settle();
        auto* alert = qobject_cast<QMessageBox*>(view->sheet());
        ASSERT_TRUE(alert) << answer;
        EXPECT_EQ(alert->text(), "Fill in Keyring Popups?");
        EXPECT_FALSE(state->keychainPromptEnabled()) << "nothing changes before the answer";
        EXPECT_FALSE(toggle("Fill in keyring password popups")->isChecked());
        if (std::string(answer) == "Cancel") look(*alert, "keyring-alert");
        button(*alert, answer)->click();
        settle();
        EXPECT_EQ(state->keychainPromptEnabled(), std::string(answer) == "Turn On") << answer;
    }
    // With the setting on, a click turns it off without an alert.
    toggle("Fill in keyring password popups")->click();
    settle();
    EXPECT_FALSE(state->keychainPromptEnabled());
    EXPECT_FALSE(view->sheet() && view->sheet()->isVisible()) << "switching off never asks";
}

TEST_F(SettingsViewTest, IntegrationTogglesOpenTheirSheetWithoutChangingAnything) {
    // outdated must still show the sudo toggle checked, with an Update… button beside it.
    system.sudo = IntegrationStatus::outdated;
    open();
    EXPECT_TRUE(toggle("Use for sudo in a terminal")->isChecked()) << "outdated still shows on";
    EXPECT_TRUE(button(*view, "Update…"));
    EXPECT_TRUE(view->findChild<QLabel*>() != nullptr);
    look(*view, "sudo-outdated");
    toggle("Use for sudo in a terminal")->click();
    settle();
    toggle("Unlock automatically after a restart")->click();
    settle();
    // Clicks only ask for sheets: sudo off because outdated counts as on, restart on because it is
    // off. The toggles keep showing the status, not the click.
    EXPECT_EQ(sheets, (std::vector<std::string>{"sudo off", "restart on"}));
    EXPECT_TRUE(toggle("Use for sudo in a terminal")->isChecked()) << "the status decides, not the click";
    EXPECT_FALSE(toggle("Unlock automatically after a restart")->isChecked());
}

TEST_F(SettingsViewTest, LooksAreNamedAndDeleted) {
    open();
    look(*view, "looks");
    struct Case {
        const char* typed;
        std::string name;
    };
    // Typed names are trimmed, and blank and empty input both give Look 3. Each naming must set
    // the new look's name, mark the setup as an alternate look and open setup with a way back.
    for (const Case& c : std::vector<Case>{{"  Sunglasses ", "Sunglasses"}, {"   ", "Look 3"}, {"", "Look 3"}}) {
        // The page is reset before each naming, so each case is seen to open setup itself.
        state->setPage({});
        view->nameLook(c.typed);
        EXPECT_EQ(state->newLookName(), c.name) << "typed \"" << c.typed << "\"";
        EXPECT_TRUE(state->setupAlternate());
        EXPECT_EQ(state->page(), (AppState::Page{AppState::Page::Kind::setup, true}));
    }
    // The naming alert as a person meets it.
    settle();
    ASSERT_TRUE(button(*view, "+"));
    button(*view, "+")->click();
    settle();
    ASSERT_TRUE(view->sheet());
    // The name field is found by its object name in the sheet the + button opened.
    auto* field = view->sheet()->findChild<QLineEdit*>("lookName");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholderText(), "For example, Glasses");
    look(*view->sheet(), "name-look");
    view->sheet()->close();
    settle();

    // Each look's row is a widget named after the look, holding a × button.
    QWidget* glasses = view->findChild<QWidget*>("Glasses");
    ASSERT_TRUE(glasses);
    QAbstractButton* remove = button(*glasses, "×");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->toolTip(), "Delete Glasses");
    remove->click();
    settle();
    auto* alert = qobject_cast<QMessageBox*>(view->sheet());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Delete Glasses?");
    look(*alert, "delete-look");
    button(*alert, "Delete")->click();
    settle();
    // After Delete, the stored faces keep only Hat.
    const Faces faces = Store::loadFaces();
    ASSERT_TRUE(faces.looks);
    ASSERT_EQ(faces.looks->size(), 1u);
    EXPECT_EQ(faces.looks->front().name, "Hat");
    // The Glasses row may remain as a hidden widget, but must not be visible.
    EXPECT_FALSE(view->findChild<QWidget*>("Glasses") && view->findChild<QWidget*>("Glasses")->isVisible());
}

// The live test needs the verifier, made in the background at launch: until
// it is, the button waits rather than open a sheet with nothing to run.
TEST_F(SettingsViewTest, TheFaceTestWaitsForTheFaceModels) {
    // makeVerifier blocks until release is set and then throws, so the models stay loading until
    // the test lets go.
    auto release = std::make_shared<std::atomic<bool>>(false);
    AppState::Environment env = system.environment();
    env.makeVerifier = [release]() -> std::unique_ptr<Verifier> {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw VeyraError("no camera models in this test");
    };
    state = std::make_unique<AppState>(env);
    // start() begins making the verifier, which blocks until release is set.
    state->start();
    int sheetsOpened = 0;
    SettingsView::Actions actions;
    actions.testSheet = [&](QWidget*) -> QDialog* {
        ++sheetsOpened;
        return nullptr;
    };
    view = std::make_unique<SettingsView>(*state, *updater, actions);
    view->show();
    settle();
    auto* test = view->findChild<QPushButton*>("test");
    ASSERT_TRUE(test && test->isVisibleTo(view.get()));
    EXPECT_FALSE(test->isEnabled()) << "the models are still loading";
    // A click while disabled must not open the sheet.
    QTest::mouseClick(test, Qt::LeftButton);
    EXPECT_EQ(sheetsOpened, 0);
    *release = true;
    // After release the button must be enabled within five seconds even though makeVerifier
    // throws, and a click then calls testSheet once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return test->isEnabled(); }, 5000));
    QTest::mouseClick(test, Qt::LeftButton);
    EXPECT_EQ(sheetsOpened, 1);
}

TEST_F(SettingsViewTest, StatusAndFooterFollowTheState) {
    struct Case {
        const char* name;
        PasswordState password;
        bool iconShown;
        const char* status;
        bool finishSetup, footer;
    };
    const std::vector<Case> cases{
        {"ready", PasswordState::saved, true, "On", false, false},
        {"password missing, icon hidden", PasswordState::missing, false, "Needs your password", true, true},
    };
    for (const Case& c : cases) {
        // The stored menuBarIconShown is written before open(), so the new state reads it; the
        // setter's result is ignored.
        system.password = c.password;
        (void)Store::defaults().setBoolean("menuBarIconShown", c.iconShown);
        open();
        EXPECT_EQ(view->findChild<QLabel*>("status")->text().toStdString(), c.status) << c.name;
        EXPECT_EQ(button(*view, "Finish Setup…") != nullptr, c.finishSetup) << c.name;
        bool footer = false;
        for (QLabel* label : view->findChildren<QLabel*>())
            footer = footer || (label->isVisibleTo(view.get()) && label->text().startsWith("To open Settings"));
        EXPECT_EQ(footer, c.footer) << c.name;
        look(*view, c.finishSetup ? "not-ready" : "ready-status");
        if (c.finishSetup) {
            // Finish Setup must open setup with a way back, and not as an alternate look.
            button(*view, "Finish Setup…")->click();
            EXPECT_EQ(state->page(), (AppState::Page{AppState::Page::Kind::setup, true}));
            EXPECT_FALSE(state->setupAlternate());
        }
        // Page before state, as in open().
        view.reset();
        state.reset();
    }
}

}  // namespace

namespace {

TEST(TestSheetTest, FollowsTheCheckAndOffersTryAgainOnlyAfterAFailure) {
    REQUIRE_DESKTOP();
    struct Case {
        const char* name;
        std::vector<Verifier::Event> events;
        bool passes;
        TestSheet::Phase end;
        const char* title;
        bool tryAgain;
    };
    using E = Verifier::Event;
    const std::vector<Case> cases{
        {"recognised and blinked",
         {E::firstFace, E::recognized, E::blinked},
         true,
         TestSheet::Phase::passed,
         "It Works",
         false},
        {"lost again and timed out", {E::recognized, E::lost}, false, TestSheet::Phase::failed, "Not Recognized", true},
    };
    for (const Case& c : cases) {
        std::atomic<int> runs = 0;
        std::atomic<bool> release = false;
        std::atomic<bool> midway = false;
        // The check reports recognized, then waits until release is set or the sheet cancels. It
        // then replays the case's events and returns the case's result, and runs counts how often
        // the sheet started it.
        TestSheet sheet([&](const Verifier::Preview&, Verifier::EventHandler event, Verifier::Cancel cancel) {
            ++runs;
            event(E::recognized);
            midway = true;
            while (!release && !cancel()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (E e : c.events) event(e);
            return c.passes;
        });
        sheet.show();
        // midway and the recognized phase together show that the sheet took the first event while
        // the check is still waiting.
        ASSERT_TRUE(QTest::qWaitFor([&] { return midway && sheet.phase() == TestSheet::Phase::recognized; }, 5000))
            << c.name;
        EXPECT_EQ(sheet.findChild<QLabel*>("title")->text(), "Now Blink");
        UiTest::screenshot(sheet, "settings-test-recognized");
        release = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.phase() == c.end; }, 5000)) << c.name;
        QApplication::processEvents();
        EXPECT_EQ(sheet.findChild<QLabel*>("title")->text().toStdString(), c.title) << c.name;
        QAbstractButton* again = nullptr;
        for (auto* b : sheet.findChildren<QAbstractButton*>())
            if (b->text() == "Try Again" && b->isVisibleTo(&sheet)) again = b;
        // Try Again must be shown after a failure and not after a pass.
        EXPECT_EQ(again != nullptr, c.tryAgain) << c.name;
        UiTest::screenshot(sheet, std::string("settings-test-") + (c.passes ? "passed" : "failed"));
        if (again) {
            // release and midway are cleared so the second run waits again, and runs must reach 2.
            release = false;
            midway = false;
            again->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 2; }, 5000)) << "Try Again runs the check again";
            release = true;
            ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.phase() == c.end; }, 5000));
        }
        EXPECT_EQ(runs, c.tryAgain ? 2 : 1) << c.name;
    }
}

}  // namespace

namespace {

// The sheets that wait for a command to run in a terminal: they close, or
// move on to the sudo check, only once the refreshed status says it ran.
class CommandSheetTest : public TempHome {
protected:
    // Each test gets a temporary home; each case builds its own state and parent widget.
    void SetUp() override {
        REQUIRE_DESKTOP();
        TempHome::SetUp();
    }
    UiTest::FakeSystem system;
};

TEST_F(CommandSheetTest, SheetsWaitForTheStatusTheyAskFor) {
    using S = IntegrationStatus;
    struct Case {
        const char* name;
        bool sudo, enable;
        S from;
        std::vector<S> steps;  // statuses seen in turn; the sheet is done after the last
        bool sudoCheck;
        const char* title;
    };
    // Each case sets the status the sheet starts from, then walks the steps, and the sheet must
    // stay open at every step but the last. At the last, an enabling sudo sheet shows the sudo
    // check view and every other sheet closes. For example "sudo update counts only once on"
    // starts outdated and sees outdated again, which must not end it.
    const std::vector<Case> cases{
        {"sudo off", true, false, S::on, {S::on, S::off}, false, "Stop Using Your Face for sudo"},
        {"sudo on goes on to the check", true, true, S::off, {S::outdated, S::on}, true, "Use Your Face for sudo"},
        {"sudo update counts only once on",
         true,
         true,
         S::outdated,
         {S::outdated, S::on},
         true,
         "Use Your Face for sudo"},
        {"restart on", false, true, S::off, {S::outdated, S::on}, false, "Set Up Unlock After a Restart"},
        {"restart removed", false, false, S::on, {S::outdated, S::off}, false, "Remove the Restart Helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (c.sudo ? system.sudo : system.restart) = c.from;
        AppState state(system.environment());
        state.refresh();
        QWidget parent;
        parent.show();
        // QPointer becomes null if the sheet deletes itself, which the checks below allow for.
        QPointer<QDialog> sheet = c.sudo ? Sheets::sudo(state, c.enable, "sudo sh sudo-setup.sh x", &parent)
                                         : Sheets::restart(state, c.enable, "sudo sh restart-setup.sh x", &parent);
        ASSERT_TRUE(sheet);
        sheet->show();
        EXPECT_EQ(sheet->windowTitle().toStdString(), c.title);
        if (std::string(c.name) == "sudo off") UiTest::screenshot(*sheet, "settings-sudo-sheet-off");
        if (std::string(c.name) == "restart on") UiTest::screenshot(*sheet, "settings-restart-sheet");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            (c.sudo ? system.sudo : system.restart) = c.steps[i];
            state.refresh();
            QApplication::processEvents();
            const bool last = i + 1 == c.steps.size();
            if (!last) {
                EXPECT_TRUE(sheet && sheet->isVisible()) << "still waiting at step " << i;
                continue;
            }
            if (c.sudoCheck) {
                ASSERT_TRUE(sheet && sheet->isVisible());
                EXPECT_TRUE(sheet->findChild<QWidget*>("sudoCheck")) << "the check view follows";
                UiTest::screenshot(*sheet, "settings-sudo-check");
                // sudo reaching Veyra once is what the check waits for.
                NotificationCenter::shared().post(Notifications::veyraSudoReached);
                QApplication::processEvents();
                auto* title = sheet->findChild<QWidget*>("sudoCheck")->findChild<QLabel*>("title");
                ASSERT_TRUE(title);
                EXPECT_EQ(title->text().toStdString(), "Your Face Works for sudo");
                UiTest::screenshot(*sheet, "settings-sudo-check-works");
                sheet->close();
            } else {
                EXPECT_TRUE(!sheet || !sheet->isVisible()) << "closed once the status was reached";
            }
        }
        // Deletes the sheet if it is still there; a null QPointer deletes nothing.
        delete sheet;
    }
}

}  // namespace
