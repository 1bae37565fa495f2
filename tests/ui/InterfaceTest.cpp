// The tray icon, its menu, the main window and what opens it, on an Xvfb
// display with a real tray (trayer) holding the icon, and a second start
// asking the running copy for its settings over the real socket.

#include "app/ui/Interface.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <QWidgetAction>
#include <thread>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/face/Verifier.h"
#include "app/store/Store.h"
#include "app/ui/MainWindow.h"
#include "app/ui/MenuBarIcon.h"
#include "app/ui/MenuContent.h"
#include "app/ui/Reopen.h"
#include "app/ui/Sheets.h"
#include "app/ui/UiSettings.h"
#include "app/ui/WindowOpener.h"
#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"
#include "tests/store/TempHome.h"
#include "tests/ui/FakeSystem.h"
#include "tests/ui/UiTest.h"
#include "tests/update/UpdateFakes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A tray host on the test's display for as long as it lives.
class Tray {
public:
    // Starts trayer docked at the top right, 120 × 32 pixels, passing on only the test's DISPLAY.
    // It then waits up to ten seconds for Qt to see a tray, and available_ records whether it did.
    Tray() {
        TestProcess::Launch launch;
        launch.arguments = {"/usr/bin/trayer", "--edge", "top",      "--align", "right",         "--widthtype", "pixel",
                            "--width",         "120",    "--height", "32",      "--transparent", "false"};
        launch.environment = {std::string("DISPLAY=") + std::getenv("DISPLAY"), "PATH=/usr/bin:/bin", "HOME=/tmp"};
        launch.dieWithTest = true;
        pid_ = TestProcess::launch(launch);
        available_ = QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }
    // Sends SIGTERM and waits up to five seconds for the tray to disappear, so a later test such
    // as the one that needs no tray does not still find it; the wait's result is ignored.
    ~Tray() {
        TestProcess::end(pid_, SIGTERM);
        (void)QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5000);
    }
    bool available() const { return available_; }

private:
    pid_t pid_ = -1;
    bool available_ = false;
};

// The rows of a menu as a person reads them; "---" for a divider, "[x]" and
// "[ ]" before a toggle.
std::vector<std::string> rows(QMenu& menu) {
    // A checked, checkable action named Unlock Lock Screen reads "[x] Unlock Lock Screen". A
    // widget row whose QLabel holds HTML reads as its plain text, and a widget row without a
    // QLabel reads "?".
    std::vector<std::string> found;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            found.push_back("---");
        } else if (auto* widget = qobject_cast<QWidgetAction*>(action)) {
            auto* label = qobject_cast<QLabel*>(widget->defaultWidget());
            found.push_back(label ? QTextDocumentFragment::fromHtml(label->text()).toPlainText().toStdString() : "?");
        } else {
            std::string text = action->isCheckable() ? (action->isChecked() ? "[x] " : "[ ] ") : "";
            found.push_back(text + action->text().toStdString());
        }
    }
    return found;
}

// Each test gets a temporary home. SetUp builds one Updater for the whole test, over a fake bundle
// at 1.4.2 and a fake feed offering 1.5, with automatic checking read as off. start() then builds
// the AppState and Interface around it, and a second call models a new launch.
class InterfaceTest : public TempHome {
protected:
    void SetUp() override {
        REQUIRE_DESKTOP();
        TempHome::SetUp();
        root = home / "bundle";
        UpdateTest::makeBundle(root / "Veyra.app", "dev.veyra.app", "1.4.2");
        http = std::make_shared<UpdateTest::FakeHttp>();
        // The feed answers before the Updater exists, so any check it makes finds 1.5.
        offer("1.5");
        Updater::Environment env;
        env.feedURL = "https://h/appcast.json";
        env.http = http;
        env.tools = std::make_shared<UpdateTest::FakeTools>();
        env.bundle = root / "Veyra.app";
        env.temporaryDirectory = root;
        env.bundleInfo = readBundleInfo;
        env.isWritable = isWritableFolder;
        env.randomUUID = [] { return std::string("U"); };
        env.readCheckAutomatically = [] { return std::optional<bool>(false); };
        env.writeCheckAutomatically = [](bool) {};
        updater = std::make_unique<Updater>(env);
    }
    void TearDown() override {
        // The interface goes before the state it observes, and pending events run before the home
        // is removed.
        ui.reset();
        state.reset();
        QApplication::processEvents();
        TempHome::TearDown();
    }
    void offer(const std::string& version) {
        // Makes the next check see the given version with HTTP status 200; offer("1.6") puts
        // "version":"1.6" in the JSON body.
        http->answers["https://h/appcast.json"] = {
            200, R"({"version":")" + version + R"(","dmg":"https://h/V.tar.gz","signature":"https://h/V.sig"})", ""};
    }
    void enrol() {
        // One primary face entry is enough for the state to count as enrolled; the test stops if
        // saveFaces returns anything truthy.
        Faces faces;
        faces.primary = {{1, 0}};
        ASSERT_FALSE(Store::saveFaces(faces));
    }
    void start(bool showSettings = true, const fs::path& resources = VEYRA_TEST_RESOURCES) {
        // The windows go before the state they observe.
        ui.reset();
        // A fresh AppState each time, reading the FakeSystem's fields as they are now; the reopen
        // socket is made in the temporary home.
        state = std::make_unique<AppState>(system.environment());
        Interface::Parts parts;
        parts.state = state.get();
        parts.updater = updater.get();
        parts.defaults = Store::defaults();
        parts.resources = resources;
        parts.socketFolder = home;
        parts.showSettings = showSettings;
        ui = std::make_unique<Interface>(std::move(parts));
    }
    bool windowShown() {
        // Queued show requests are handled first, so a window opened from a notification or an
        // update is counted.
        QApplication::processEvents();
        return ui->window().isVisible();
    }
    void checkForUpdate() {
        // The wait ends once the status is anything but Checking, and fails after five seconds.
        updater->check(false);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !std::holds_alternative<Updater::Checking>(updater->status()); }, 5000));
    }

    UiTest::FakeSystem system;
    fs::path root;
    std::shared_ptr<UpdateTest::FakeHttp> http;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Interface> ui;
};

TEST_F(InterfaceTest, TrayIconSitsInTheTrayWithTheMenuForEachState) {
    REQUIRE_PROGRAM("/usr/bin/trayer");
    Tray tray;
    ASSERT_TRUE(tray.available()) << "trayer did not take the tray";

    struct Case {
        const char* name;
        bool enrolled;
        IntegrationStatus restart;
        bool update;
        std::vector<std::string> menu;
    };
    const std::vector<Case> cases{
        {"nothing set up",
         false,
         IntegrationStatus::off,
         false,
         {"Set up your face to start", "---", "Finish Setup…", "[x] Unlock Lock Screen", "Veyra Settings…", "---",
          "Quit Veyra"}},
        {"ready, restart helper installed but not armed",
         true,
         IntegrationStatus::on,
         false,
         {"On", "Unlock after restart: Not working", "---", "[x] Unlock Lock Screen", "Veyra Settings…", "---",
          "Quit Veyra"}},
        {"ready, an update offered",
         true,
         IntegrationStatus::outdated,
         true,
         {"On", "Unlock after restart: Not working", "---", "Update to Version 1.5…", "---", "[x] Unlock Lock Screen",
          "Veyra Settings…", "---", "Quit Veyra"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no saved faces, so enrol() alone decides whether the state is
        // ready.
        fs::remove(Store::facesURL());
        if (c.enrolled) enrol();
        system.restart = c.restart;
        start(false);
        if (c.update) checkForUpdate();
        // An empty geometry means the icon has not been embedded yet.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->tray().geometry().isEmpty(); }, 5000))
            << "the icon was never embedded in the tray";
        EXPECT_TRUE(ui->tray().isVisible());
        (void)QTest::qWaitFor([&] { return rows(ui->menu()) == c.menu; }, 2000);
        EXPECT_EQ(rows(ui->menu()), c.menu);

        // The menu as it opens from the icon.
        const QRect icon = ui->tray().geometry();
        // The menu opens at the icon's bottom-left corner and gets 200 ms to draw before the
        // screen is grabbed.
        ui->menu().popup(icon.bottomLeft());
        QTest::qWait(200);
        QScreen* screen = QGuiApplication::primaryScreen();
        const std::string name =
            std::string("tray-menu-") + (c.enrolled ? "ready" : "not-ready") + (c.update ? "-update" : "");
        // Grabs the top-right corner of a 1280-pixel-wide screen, where trayer sits: x from 1280 −
        // 420 = 860 to 1280, y from 0 to 300.
        screen->grabWindow(0, 1280 - 420, 0, 420, 300).save(QString::fromStdString(UiTest::screenshotFile(name)));
        ui->menu().hide();
        ui.reset();
    }
}

TEST_F(InterfaceTest, MenuRowsActOnTheState) {
    // Triggering the two rows must turn the lock-screen setting off in both the state and the
    // stored defaults. It must also post the setup notification once, open the window on setup and
    // leave the menu's row unchecked.
    start(false);
    int setupAsked = 0;
    const int token =
        NotificationCenter::shared().observe(Notifications::veyraNeedsSetup, [&](const std::any&) { ++setupAsked; });
    QAction* lockScreen = nullptr;
    QAction* finishSetup = nullptr;
    for (QAction* action : ui->menu().actions()) {
        // Rows are found by their exact text, including the single ellipsis character.
        if (action->text() == "Unlock Lock Screen") lockScreen = action;
        if (action->text() == "Finish Setup…") finishSetup = action;
    }
    ASSERT_TRUE(lockScreen && finishSetup);
    lockScreen->trigger();
    finishSetup->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(state->lockScreenEnabled());
    EXPECT_EQ(Store::defaults().boolean("lockScreenEnabled"), false);
    EXPECT_EQ(setupAsked, 1);
    EXPECT_EQ(state->page().kind, AppState::Page::Kind::setup) << "the opener took the request";
    EXPECT_TRUE(windowShown());
    const std::vector<std::string> menu = rows(ui->menu());
    EXPECT_NE(std::find(menu.begin(), menu.end(), "[ ] Unlock Lock Screen"), menu.end()) << "the menu follows";
    // The observer captures setupAsked, a local, so it is removed before the test returns.
    NotificationCenter::shared().remove(token);
}

TEST_F(InterfaceTest, HidingTheIconTakesItOutOfTheTray) {
    REQUIRE_PROGRAM("/usr/bin/trayer");
    Tray tray;
    ASSERT_TRUE(tray.available());
    start(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->tray().isVisible(); }, 2000));
    // Hiding takes effect at once, with no event processing between the call and the check, and is
    // stored under menuBarIconShown.
    state->setMenuBarIconShown(false);
    EXPECT_FALSE(ui->tray().isVisible());
    EXPECT_EQ(Store::defaults().boolean("menuBarIconShown"), false);
    state->setMenuBarIconShown(true);
    EXPECT_TRUE(ui->tray().isVisible());
}

TEST(MenuBarIconTest, OnIsOpaqueOffIsFadedAndAMissingPictureStillDraws) {
    REQUIRE_DESKTOP();
    struct Case {
        const char* name;
        fs::path resources;
        bool on;
        int alpha;
    };
    const std::vector<Case> cases{
        {"the bundle's picture, on", VEYRA_TEST_RESOURCES, true, 255},
        {"the bundle's picture, off", VEYRA_TEST_RESOURCES, false, 102},
        {"no picture, on", "/nonexistent", true, 255},
        {"no picture, off", "/nonexistent", false, 102},
    };
    for (const Case& c : cases) {
        // A resources folder that does not exist must still give a non-null 24 × 24 image.
        const QImage image = menuBarIcon(c.on, c.resources).pixmap(QSize(24, 24)).toImage();
        ASSERT_FALSE(image.isNull()) << c.name;
        // 102 is 40 percent of 255. Only the most opaque pixel is compared, within 3, so for off
        // no pixel may be much stronger than that.
        int strongest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) strongest = std::max(strongest, qAlpha(image.pixel(x, y)));
        EXPECT_NEAR(strongest, c.alpha, 3) << c.name;
        // Measured in logical pixels, so a 48-pixel pixmap at ratio 2 still counts as 24.
        EXPECT_EQ(image.width() / image.devicePixelRatio(), 24) << c.name;
    }
}

TEST_F(InterfaceTest, LaunchOpensSetupWhenNotReadyAndSettingsOnlyWhenAskedFor) {
    struct Case {
        const char* name;
        bool enrolled;
        bool showSettings;
        bool shown;
        AppState::Page::Kind page;
    };
    using K = AppState::Page::Kind;
    // Without faces the window opens on setup however it was started. With faces it opens only
    // when showSettings is set, and the page is settings either way. No case may offer a way back.
    const std::vector<Case> cases{
        {"first launch: setup, no way back", false, true, true, K::setup},
        {"first launch at login: setup all the same", false, false, true, K::setup},
        {"ready, started by the person: settings", true, true, true, K::settings},
        {"ready, at login or after an update: nothing", true, false, false, K::settings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Store::facesURL());
        if (c.enrolled) enrol();
        start(c.showSettings);
        ui->appear();
        EXPECT_EQ(windowShown(), c.shown);
        EXPECT_EQ(state->page().kind, c.page);
        EXPECT_FALSE(state->page().canGoBack);
        if (c.shown) {
            EXPECT_EQ(ui->window().windowTitle(), "Veyra");
            EXPECT_TRUE(ui->window().pageWidget() != nullptr);
        }
        ui.reset();
    }
}

TEST_F(InterfaceTest, NotificationsOpenTheirPageWithoutAbandoningSetup) {
    enrol();
    start(false);
    auto post = [](const char* name) {
        NotificationCenter::shared().post(name);
        // Two rounds of events, so anything the first round's handlers queue also runs before the
        // checks.
        QApplication::processEvents();
        QApplication::processEvents();
    };
    using K = AppState::Page::Kind;
    struct Step {
        const char* what;
        const char* notification;
        K page;
        bool canGoBack;
    };
    // Steps run in order against one interface, and each leaves the page the next one starts from.
    const std::vector<Step> steps{
        {"restart help asked for", Notifications::veyraShowRestartHelp, K::restartHelp, false},
        {"settings asked for over the restart help", Notifications::veyraShowSettings, K::settings, false},
        {"setup asked for from the menu", Notifications::veyraNeedsSetup, K::setup, true},
        {"settings asked for during setup: setup stays", Notifications::veyraShowSettings, K::setup, true},
    };
    for (const Step& step : steps) {
        // Hidden first, so a visible window after the post shows that this notification opened it.
        ui->window().hide();
        post(step.notification);
        EXPECT_TRUE(windowShown()) << step.what;
        EXPECT_EQ(state->page().kind, step.page) << step.what;
        EXPECT_EQ(state->page().canGoBack, step.canGoBack) << step.what;
    }
}

TEST_F(InterfaceTest, EachNewUpdateOpensTheWindowOnce) {
    // UiSettings::shownUpdate keeps the last version announced, and the window opens only for a
    // version that differs from it. The stored value outlives the Interface, so a new start
    // offered 1.6 stays closed.
    enrol();
    start(false);
    struct Step {
        const char* what;
        const char* version;
        bool opens;
    };
    const std::vector<Step> steps{
        {"1.5 offered for the first time", "1.5", true},
        {"1.5 offered again", "1.5", false},
        {"1.6 offered", "1.6", true},
    };
    for (const Step& step : steps) {
        ui->window().hide();
        offer(step.version);
        checkForUpdate();
        EXPECT_EQ(windowShown(), step.opens) << step.what;
        EXPECT_EQ(Store::defaults().text(UiSettings::shownUpdate), step.version) << step.what;
    }
    // A new start of the application remembers what it announced.
    ui.reset();
    start(false);
    offer("1.6");
    checkForUpdate();
    EXPECT_FALSE(windowShown());
}

TEST_F(InterfaceTest, ASecondStartAsksTheRunningCopyForItsSettings) {
    enrol();
    start(false);
    EXPECT_FALSE(windowShown());
    bool answered = false;
    // The second start runs on its own thread so the main thread stays free to handle events in
    // qWaitFor while the ask is under way.
    std::thread second([&] { answered = Reopen::askRunningCopy(home); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->window().isVisible(); }, 5000));
    second.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(state->page().kind, AppState::Page::Kind::settings);
    // The socket must give no permissions to others.
    EXPECT_EQ(fs::status(Reopen::socketPath(home)).permissions() & fs::perms::others_all, fs::perms::none);

    // With no running copy there is nobody to ask.
    ui.reset();
    // With the interface gone its socket no longer answers, so the ask reports false.
    QApplication::processEvents();
    EXPECT_FALSE(Reopen::askRunningCopy(home));
}

TEST_F(InterfaceTest, WithoutATrayItSaysSoOnceAndOpensTheSettings) {
    // Waits for any tray from an earlier test to be gone.
    ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
    enrol();
    // Both starts find no tray and store noTrayShown. Only the first, when that flag was not yet
    // set, shows the window.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first start" : "later start");
        start(false);
        ui->appear();
        EXPECT_TRUE(ui->trayMissing());
        EXPECT_EQ(windowShown(), first);
        EXPECT_EQ(Store::defaults().boolean(UiSettings::noTrayShown), true);
        ui.reset();
        // The no-tray note is a QMessageBox; closing it keeps it from lasting into the next start.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w)) w->close();
    }
}

// Pages are replaced and windows closed while the state lives on; what
// they left listening would be called into freed widgets at the next change.
TEST_F(InterfaceTest, PagesAndWindowsGoneLeaveNothingListening) {
    // Only setup is entered with canGoBack true, and setup and settings each appear twice, so
    // replaced pages of every kind are left behind.
    start(false);
    using K = AppState::Page::Kind;
    for (const K kind : {K::setup, K::settings, K::restartHelp, K::setup, K::settings}) {
        state->setPage({kind, kind == K::setup});
        QApplication::processEvents();
    }
    // A sudo sheet made and deleted on the page widget, so a sheet's own observers are covered
    // too.
    QDialog* sheet = Sheets::sudo(*state, true, "sudo true", ui->window().pageWidget());
    ASSERT_TRUE(sheet);
    delete sheet;
    ui.reset();
    // Objects passed to deleteLater are deleted here, before the observers are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    EXPECT_EQ(state->observerCount(), 0u) << "nothing but the interface listened";
    // Each field once, as a refresh or a click would announce it.
    state->setPage({K::setup, true});
    state->setLockScreenEnabled(false);
    state->setMenuBarIconShown(false);
    system.sudo = IntegrationStatus::on;
    // With no observers left, these changes must run without calling into deleted widgets; the
    // test checks that only by not crashing.
    state->refresh();
    QApplication::processEvents();
}

}  // namespace
