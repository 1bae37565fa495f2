/*
 * Builds the main window's page widget for a page kind: the setup flow, the restart help, or
 * otherwise the settings. Each page gets a bundle of callbacks that reach the system, such as the
 * camera, the verifier, the sudo and restart commands, loginctl, bug reports and the sheets. The
 * callbacks capture the state and updater by pointer, so those must outlive the page.
 */
#include "app/ui/Pages.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>

#include "app/face/Camera.h"
#include "app/face/Verifier.h"
#include "app/lockscreen/SessionLock.h"
#include "app/prompts/AccessibilityGuidePanel.h"
#include "app/restart/RestartArming.h"
#include "app/restart/RestartUnlock.h"
#include "app/store/Password.h"
#include "app/store/Store.h"
#include "app/sudo/SudoSetup.h"
#include "app/ui/BugReport.h"
#include "app/ui/CommandSheet.h"
#include "app/ui/RestartHelpView.h"
#include "app/ui/SettingsView.h"
#include "app/ui/SetupView.h"
#include "app/ui/Sheets.h"
#include "app/ui/SudoCheckView.h"
#include "app/ui/TestSheet.h"
#include "app/update/Updater.h"

SetupView::Services Pages::setupServices(AppState& state) {
    SetupView::Services services;
    // The answer callback is passed on to the camera, which calls it with whether access was
    // granted.
    services.requestCameraAccess = [](std::function<void(bool)> answer) { Camera::requestAccess(std::move(answer)); };
    AppState* s = &state;
    // The verifier is looked up each time the callback is called, not when the page is built, so
    // one that appears once loading finishes is found. An empty Enroll means there is none yet.
    services.findEnroll = [s]() -> EnrollModel::Enroll {
        Verifier* verifier = s->verifier();
        if (!verifier) return {};
        return [verifier](const Verifier::Preview& preview, Verifier::Ticks ticks) {
            return verifier->enroll(preview, std::move(ticks));
        };
    };
    services.modelsLoading = [s] { return s->starting(); };
    services.showAccessibilityHelper = [] { AccessibilityHelper::show(); };
    // Desktops that have a camera page in their settings open it; others
    // have none, and the page says what to do instead.
    services.openCameraSettings = [] { QProcess::startDetached("gnome-control-center", {"camera"}); };
    services.sudoCommand = [](bool enable) { return SudoSetup::command(enable); };
    services.restartCommand = [](bool enable) { return RestartUnlock::command(enable); };
    services.openTerminal = [] { CommandSheet::openTerminal(); };
    // execute waits for loginctl; only exit code 0 counts as locked.
    services.lockScreen = [] { return QProcess::execute("loginctl", {"lock-session"}) == 0; };
    // One session lock, made when the services are built, is shared by every copy of the callback.
    std::shared_ptr<SessionLock> lock = platformSessionLock();
    services.screenLocked = [lock] { return lock->locked(); };
    // Each call makes a new view with fixed button labels and hands it the finish callback.
    services.sudoCheck = [](std::function<void()> finish) {
        return new SudoCheckView("Continue", "Skip", std::move(finish));
    };
    return services;
}

QWidget* Pages::make(const AppState::Page& page, AppState& state, Updater& updater) {
    if (page.kind == AppState::Page::Kind::setup) return new SetupView(state, page.canGoBack, setupServices(state));
    Updater* version = &updater;
    if (page.kind == AppState::Page::Kind::restartHelp) {
        RestartHelpView::Actions help;
        AppState* s = &state;
        const bool lockScreen = state.lockScreenEnabled();
        // needs holds the status text only when the state is not ready, and is empty otherwise.
        const std::optional<std::string> needs =
            state.isReady() ? std::nullopt : std::optional<std::string>(state.statusText());
        // lockScreen and needs are copied when the page is made, so every later diagnostics run on
        // this page checks against those values, not the current ones.
        help.diagnose = [lockScreen, needs] {
            return RestartDiagnostics::problems(RestartDiagnostics::run(lockScreen, needs), Store::userName());
        };
        help.retryArming = [] { RestartArming::shared().retryNow(); };
        // The sheet opens over the view, which exists only once made.
        auto holder = std::make_shared<QPointer<RestartHelpView>>();
        help.setUpHelper = [s, holder] {
            if (!*holder) return;
            // A null sheet shows nothing; a shown sheet frees itself when closed.
            if (QDialog* sheet = Sheets::restart(*s, true, *holder)) {
                sheet->setAttribute(Qt::WA_DeleteOnClose);
                sheet->show();
            }
        };
        help.lockNow = [] { QProcess::execute("loginctl", {"lock-session"}); };
        // The environment is built on each click, so it carries the updater's version at that
        // moment.
        help.reportBug = [version] { BugReport::open(BugReport::environment(version->currentVersion())); };
        auto* view = new RestartHelpView(state, help);
        *holder = view;
        return view;
    }
    SettingsView::Actions actions;
    Updater* source = &updater;
    actions.reportBug = [source] { BugReport::open(BugReport::environment(source->currentVersion())); };
    actions.quit = [] { QApplication::quit(); };
    AppState* s = &state;
    actions.sudoSheet = [s](bool enable, QWidget* parent) { return Sheets::sudo(*s, enable, parent); };
    actions.restartSheet = [s](bool enable, QWidget* parent) { return Sheets::restart(*s, enable, parent); };
    // Without a verifier the sheet is still returned, with an empty check.
    actions.testSheet = [s](QWidget* parent) -> QDialog* {
        Verifier* verifier = s->verifier();
        TestSheet::Check check;
        // Without a verifier (still starting, or it could not start) the
        // sheet shows, but no check runs.
        if (verifier)
            check = [verifier](const Verifier::Preview& preview, Verifier::EventHandler event,
                               Verifier::Cancel cancel) {
                // The check passes when the verifier returns a value within TestSheet::seconds.
                return verifier->check(TestSheet::seconds, preview, std::move(cancel), std::move(event)).has_value();
            };
        return new TestSheet(std::move(check), parent);
    };
    return new SettingsView(state, updater, std::move(actions));
}
