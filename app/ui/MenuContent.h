#pragma once

#include <QMenu>
#include <QPointer>

class AppState;
class RestartArming;
class Updater;

// The tray icon's menu, top to bottom: the status line, the restart unlock's
// state when it is installed, an offered update, "Finish Setup…" until the
// state is ready, the lock-screen toggle, the settings and quitting. Built
// afresh whenever something it shows changes. Main thread.
class MenuContent : public QMenu {
public:
    // `arming` may be null where nothing arms the restart helper.
    MenuContent(AppState& state, Updater& updater, RestartArming* arming, QWidget* parent = nullptr);
    ~MenuContent() override;

    // Rows follow the state a moment after it changes.
    void rebuild();

private:
    void build();

    AppState& state_;
    Updater& updater_;
    RestartArming* arming_;
    bool pending_ = false;
    int stateToken_ = 0;
};
