#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/sudo/Workspace.h"

struct xcb_connection_t;

// The frontmost application on an X11 display: the window the window
// manager names in the root's _NET_ACTIVE_WINDOW, the process in that
// window's _NET_WM_PID, the name from its WM_CLASS. Keeps one connection,
// made on first use and again after the display went away.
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
    unsigned activeWindowAtom_ = 0;
    unsigned pidAtom_ = 0;
};
