#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/sudo/Workspace.h"

struct xcb_connection_t;

// The frontmost application on an X11 display, as the server itself knows
// it: the window that has the keyboard focus, up to the application's
// top-level window, and the process of the client that made that window,
// from the X-Resource extension. Properties such as _NET_ACTIVE_WINDOW and
// _NET_WM_PID are written by clients, any of which may forge them, so none
// decides; only the name comes from WM_CLASS. Keeps one connection, made on
// first use and again after the display went away.
class X11FrontApp : public Workspace {
public:
    // The display named by DISPLAY, or `display`.
    explicit X11FrontApp(std::optional<std::string> display = std::nullopt);
    ~X11FrontApp() override;
    X11FrontApp(const X11FrontApp&) = delete;
    X11FrontApp& operator=(const X11FrontApp&) = delete;

    std::optional<RunningApplication> frontmostApplication() override;

private:
    bool connect();

    std::optional<std::string> display_;
    std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    unsigned root_ = 0;
    unsigned wmStateAtom_ = 0;
};
