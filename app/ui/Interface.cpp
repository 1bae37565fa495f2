/*
 * Assembles everything on screen from one Parts bundle: the main window with its page factory, the
 * tray menu and icon, the window opener and the listener that a second start talks to. An observer
 * on the state keeps the tray icon current, redrawing the picture only when its on/off state
 * flips. launch fills Parts from the process-wide stores, creates an Interface that is never freed
 * and calls appear. The destructor unhooks the observer before deleting the Qt children in a fixed
 * order.
 */
#include "app/ui/Interface.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "app/core/AppState.h"
#include "app/core/Bundle.h"
#include "app/core/NotificationCenter.h"
#include "app/restart/RestartArming.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "app/ui/MainWindow.h"
#include "app/ui/MenuBarIcon.h"
#include "app/ui/MenuContent.h"
#include "app/ui/Pages.h"
#include "app/ui/Reopen.h"
#include "app/ui/UiSettings.h"
#include "app/ui/WindowOpener.h"
#include "app/update/Updater.h"

Interface::Interface(Parts parts) : parts_(std::move(parts)) {
    AppState& state = *parts_.state;
    Updater& updater = *parts_.updater;
    // The factory reads parts_ through this when a page is made, not the locals captured here, so
    // it always sees the Interface's own copy.
    window_ = std::make_unique<MainWindow>(
        state, [this](const AppState::Page& page) { return Pages::make(page, *parts_.state, *parts_.updater); });
    menu_ = std::make_unique<MenuContent>(state, updater, parts_.arming);
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    tray_->setToolTip("Veyra");
    // The opener gets a callback that raises the main window rather than the window itself.
    opener_ = new WindowOpener(state, updater, parts_.defaults, parts_.showSettings, [this] { window_->bringUp(); });
    // Parenting lets Qt free it with the Interface; deleting it explicitly in the destructor first
    // detaches it, so it is not freed twice.
    opener_->setParent(this);
    // A request from a second start only logs and posts the show-settings notification; whoever
    // handles that notification opens the window.
    reopen_ = new Reopen(parts_.socketFolder, [] {
        log("reopened: showing the settings");
        NotificationCenter::shared().post(Notifications::veyraShowSettings);
    });
    reopen_->setParent(this);

    // The QPointer makes a change that arrives after the Interface is gone do nothing.
    QPointer<Interface> self(this);
    stateToken_ = state.observe([self](std::string_view) {
        if (self) self->updateTray();
    });
    // Called once directly, so the icon is drawn and its visibility set before any state change.
    updateTray();
}

Interface::~Interface() {
    // Unhooked first, so no state change reaches updateTray while the tray and its neighbours are
    // being deleted.
    parts_.state->forget(stateToken_);
    // The icon goes before the menu it shows, and nothing opens windows
    // once they are gone.
    delete tray_;
    delete opener_;
    delete reopen_;
}

void Interface::updateTray() {
    const AppState& state = *parts_.state;
    const bool on = state.isReady() && state.lockScreenEnabled();
    // iconMade_ forces the first draw. After that, the picture changes only when on flips, for
    // example when ready and lock screen enabled (on) becomes not ready (off). Any other change
    // only re-applies visibility.
    if (!iconMade_ || on != iconOn_) {
        tray_->setIcon(menuBarIcon(on, parts_.resources));
        iconOn_ = on;
        iconMade_ = true;
    }
    tray_->setVisible(state.menuBarIconShown());
}

void Interface::appear() {
    // Checked only when the settings want the icon shown.
    if (parts_.state->menuBarIconShown() && !QSystemTrayIcon::isSystemTrayAvailable()) {
        trayMissing_ = true;
        log("menu bar: this desktop shows no tray icons; start Veyra again to open its settings");
        // The flag is written before the note appears, so the note shows at most once for a given
        // settings store, across launches. The write's result is discarded.
        if (!parts_.defaults.boolean(UiSettings::noTrayShown).value_or(false)) {
            (void)parts_.defaults.setBoolean(UiSettings::noTrayShown, true);
            auto* note =
                new QMessageBox(QMessageBox::Information, "Veyra",
                                "This desktop shows no tray icons, so Veyra has no icon to click.", QMessageBox::Ok);
            note->setInformativeText("To open Veyra's settings, start Veyra again.");
            // Freed when closed, and shown modeless, so appear goes on at once.
            note->setAttribute(Qt::WA_DeleteOnClose);
            note->show();
            // With no tray to click, the main window is raised so the launch leaves something on
            // screen.
            window_->bringUp();
        }
    }
    opener_->appear();
}

Interface& Interface::launch(AppState& state, Updater& updater, bool quiet) {
    Parts parts;
    parts.state = &state;
    parts.updater = &updater;
    // Here arming is always the shared instance, never null.
    parts.arming = &RestartArming::shared();
    parts.defaults = Store::defaults();
    parts.resources = Bundle::resourcesDir();
    parts.socketFolder = Store::dir();
    parts.showSettings = !quiet;
    // Never destroyed, like the state it shows.
    auto* ui = new Interface(std::move(parts));
    ui->appear();
    return *ui;
}

// Runs in the second copy before any Interface exists. It uses the same Store::dir() that launch
// passes as socketFolder, so both copies meet at one socket.
bool Interface::askRunningCopyToShowSettings() { return Reopen::askRunningCopy(Store::dir()); }
