#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <memory>

#include "app/store/Settings.h"

class AppState;
class MainWindow;
class MenuContent;
class QSystemTrayIcon;
class Reopen;
class RestartArming;
class Updater;
class WindowOpener;

// Everything a person sees of the application: the tray icon and its menu,
// the main window and what opens it, and the way in for a second start.
// Main thread; lives as long as the application.
class Interface : public QObject {
public:
    struct Parts {
        AppState* state = nullptr;
        Updater* updater = nullptr;
        RestartArming* arming = nullptr;  // may be null
        Settings defaults{""};
        std::filesystem::path resources;
        // Where a second start finds this copy.
        std::filesystem::path socketFolder;
        // False for a launch at login or after an update.
        bool showSettings = true;
    };

    explicit Interface(Parts parts);
    ~Interface() override;

    // The application's own, started: the windows it should open are open.
    static Interface& launch(AppState& state, Updater& updater, bool quiet);
    // From a second start: asks the running copy to show its settings.
    static bool askRunningCopyToShowSettings();

    // Opens what the launch should open.
    void appear();

    MainWindow& window() { return *window_; }
    MenuContent& menu() { return *menu_; }
    QSystemTrayIcon& tray() { return *tray_; }
    WindowOpener& opener() { return *opener_; }
    // The desktop had no tray to show the icon in.
    bool trayMissing() const { return trayMissing_; }

private:
    void updateTray();

    Parts parts_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<MenuContent> menu_;
    QSystemTrayIcon* tray_;
    WindowOpener* opener_;
    Reopen* reopen_;
    bool trayMissing_ = false;
    bool iconOn_ = false;
    bool iconMade_ = false;
    int stateToken_ = 0;
};
