#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "app/store/Settings.h"

class AppState;
class Updater;

// Turns the application's requests into open windows: the setup at launch
// when the state is not ready, the settings at a launch by the person, the
// application's notifications, and each newly offered update once. Main
// thread; lives as long as the application.
class WindowOpener : public QObject {
public:
    // `bringUp` shows the main window or brings it forward.
    WindowOpener(AppState& state, Updater& updater, Settings defaults, bool showSettings,
                 std::function<void()> bringUp);
    ~WindowOpener() override;

    // Once, when the application has started.
    void appear();
    void openSetup(bool canGoBack);

private:
    void updaterChanged();

    AppState& state_;
    Updater& updater_;
    Settings defaults_;
    bool showSettings_;
    std::function<void()> bringUp_;
    std::vector<int> tokens_;
};
