/*
 * Builds the platform environment for AppState and runs the process. The environment forwards each
 * request to a platform module and supplies the component factories. runApplication sets up Qt and
 * hooks the main queue to Qt's event loop. It then waits out an old copy during an update and
 * claims the single per-user instance. Only then does it start the state, the update checks and
 * the interface, before entering the event loop.
 */
#include "app/core/Application.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Accessibility.h"
#include "app/core/AppState.h"
#include "app/core/Bundle.h"
#include "app/core/Dispatch.h"
#include "app/core/LoginItem.h"
#include "app/core/NotificationCenter.h"
#include "app/core/Processes.h"
#include "app/face/Camera.h"
#include "app/face/Verifier.h"
#include "app/lockscreen/LockScreenIndicator.h"
#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/prompts/AdminPromptFiller.h"
#include "app/restart/RestartArming.h"
#include "app/restart/RestartUnlock.h"
#include "app/store/FileSystem.h"
#include "app/store/Log.h"
#include "app/store/Password.h"
#include "app/store/Store.h"
#include "app/sudo/SocketServer.h"
#include "app/sudo/SudoPromptPanel.h"
#include "app/sudo/SudoSetup.h"
#include "app/ui/Interface.h"
#include "app/update/Updater.h"

namespace {

// Only a visible top-level widget with a non-empty title counts; untitled visible widgets do not
// keep the fast refresh going.
bool titledWindowShowing() {
    for (const QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && !widget->windowTitle().isEmpty()) return true;
    return false;
}

// None of the lambdas captures anything, so the environment can be copied freely into AppState and
// into work it posts to the pool.
AppState::Environment platformEnvironment() {
    AppState::Environment env;
    env.passwordState = [] { return Store::passwordState(Store::passwordStatus()); };
    env.accessibilityTrusted = [] { return Accessibility::isTrusted(); };
    env.cameraStatus = [] { return Camera::authorizationStatus(); };
    env.requestCameraAccess = [](std::function<void(bool)> answer) { Camera::requestAccess(std::move(answer)); };
    env.sudoStatus = [] { return SudoSetup::status(); };
    env.restartUnlockStatus = [] { return RestartUnlock::status(); };
    env.loginItemEnabled = [] { return LoginItem::forThisUser().enabled(); };
    env.setLoginItem = [](bool on) { return LoginItem::forThisUser().setEnabled(on); };
    env.checkLoginPassword = [](const std::string& password) { return Store::checkLoginPassword(password); };
    env.savePassword = [](const std::string& password) { return Store::savePassword(password); };
    env.userName = [] { return Store::userName(); };
    env.makeVerifier = [] { return std::make_unique<Verifier>(); };
    // The socket server starts off the main queue and comes back as shared_ptr<void>, so AppState
    // keeps it alive without knowing its type; its callback posts veyraSudoReached to the
    // notification center.
    env.startComponents = [](Verifier& verifier) -> std::shared_ptr<void> {
        auto server =
            SocketServer::make(verifier, [] { NotificationCenter::shared().post(Notifications::veyraSudoReached); });
        server->start();
        return server;
    };
    env.makeUnlocker = [](Verifier& verifier) {
        return LockScreenUnlocker::make(verifier, std::make_shared<LockScreenIndicator>());
    };
    env.makeFiller = [](Verifier& verifier) { return AdminPromptFiller::make(verifier); };
    env.windowShowing = [] { return titledWindowShowing(); };
    env.startRestartArming = [] { RestartArming::shared().start(); };
    return env;
}

}  // namespace

AppState& AppState::shared() {
    // Never destroyed: components on other threads may still reach it while
    // the process exits.
    static AppState* state = new AppState(platformEnvironment());
    return *state;
}

// Copied before QApplication is built, because QApplication removes the arguments it recognises
// from argv.
int runApplication(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // Without any display the application still answers sudo and tests from
    // the terminal; only its windows have nowhere to go.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Veyra");
    // The process keeps running with every window closed and ends only when the event loop is
    // quit.
    QApplication::setQuitOnLastWindowClosed(false);

    // The main queue runs on Qt's event loop.
    Dispatch::setMainWaker([] {
        // A queued call makes drainMain run on Qt's event loop after the current event, even when
        // post is called from another thread.
        QMetaObject::invokeMethod(
            qApp, [] { Dispatch::drainMain(); }, Qt::QueuedConnection);
    });
    // Runs anything posted before the waker was set, since that work woke nothing.
    Dispatch::drainMain();
    SudoPromptPanel::install();

    // Takes a pid test, a 50 ms pause and a start announcement, and returns whether this start
    // follows an update; the result chooses how the instance is claimed and how the start is
    // logged.
    const bool updating = Updater::waitForOldVersionIfUpdating(
        args, [](int pid) { return Processes::exists(pid); },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, [] { Updater::announceStarted(); });
    // One running copy per user of this application, known by its bundle
    // identifier and not its path: another build, from any folder, must not
    // start beside it and take over its socket. A copy started by an update
    // runs beside the old one while that one ends, and takes over after it.
    const std::string identifier = Bundle::identifier();
    // The store folder must exist before an instance can be claimed in it; a failure is only
    // reported.
    if (const auto error = Store::createDir()) std::cerr << "veyra: " << error->description() << '\n';
    if (updating) {
        // An updated copy waits for the claim to come free instead of giving up.
        Processes::claimInstanceOnceFree(Store::dir(), identifier);
    } else {
        const Processes::InstanceClaim claim = Processes::claimInstance(Store::dir(), identifier);
        // Another copy holds the claim: it is asked to show its settings, and this one exits with
        // status 0 before starting anything.
        if (claim.heldElsewhere) {
            Interface::askRunningCopyToShowSettings();
            std::cerr << "Veyra is already running\n";
            return 0;
        }
        // Neither held elsewhere nor taken means the claim could not be checked; the start
        // continues anyway.
        if (!claim.taken) std::cerr << "veyra: cannot tell whether Veyra runs already: " << claim.error << '\n';
    }

    if (const auto error = FileSystem::makePrivateFolder(Store::logURL().parent_path()))
        std::cerr << "veyra: " << error->description() << '\n';

    // Comes after the instance claim, so a second copy that exits above never starts its own
    // components.
    AppState::shared().start();
    Updater::shared().startAutomaticChecks();

    bool atLogin = false;
    // Any argument equal to LoginItem::marker marks a start at login.
    for (const std::string& arg : args) atLogin = atLogin || arg == LoginItem::marker;
    log(std::string("started ") + (atLogin ? "at login" : updating ? "after an update" : "by you"));
    Interface::launch(AppState::shared(), Updater::shared(), atLogin || updating);

    // Returns when the event loop ends; AppState::shared is never destroyed, so its components are
    // not torn down here.
    return app.exec();
}
