// The desktop on a real X server (Xvfb): the frontmost application as the
// server itself knows it, whatever clients write in properties, and the
// floating prompt leaving the keyboard focus where it was.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QLineEdit>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "app/sudo/SudoPromptPanel.h"
#include "platform/linux/X11FrontApp.h"
#include "tests/lockscreen/QtOffscreen.h"
#include "tests/lockscreen/QtOnXvfb.h"

// Failures name the application rather than dump its bytes.
static void PrintTo(const RunningApplication& app, std::ostream* out) {
    *out << "process " << app.processId << " \"" << app.name << '"';
}

namespace {

::testing::Environment* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbDisplay);

#define REQUIRE_XVFB()                                                                  \
    do {                                                                                \
        if (XvfbDisplay::display.empty()) GTEST_SKIP() << "Xvfb is not installed here"; \
    } while (0)

// The test's own client, making windows and setting properties the way a
// window manager and applications do.
class X11Client {
public:
    X11Client() : connection_(xcb_connect(XvfbDisplay::display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~X11Client() { xcb_disconnect(connection_); }

    xcb_window_t window(xcb_window_t parent = XCB_WINDOW_NONE) {
        const xcb_window_t id = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, parent == XCB_WINDOW_NONE ? root_ : parent, 0, 0, 10,
                          10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        return id;
    }
    void destroy(xcb_window_t window) { xcb_destroy_window(connection_, window); }
    void map(xcb_window_t window) { xcb_map_window(connection_, window); }
    // What a click does under a window manager: the keyboard goes to `window`.
    void focus(xcb_window_t window) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    void reparent(xcb_window_t window, xcb_window_t parent) { xcb_reparent_window(connection_, window, parent, 0, 0); }
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void set(xcb_window_t window, const char* name, xcb_atom_t type, std::uint32_t value) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32, 1, &value);
    }
    void setText(xcb_window_t window, xcb_atom_t name, const std::string& bytes) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, name, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
    }
    void activate(xcb_window_t window) { set(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, window); }
    // Waits until the server has handled everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    xcb_connection_t* connection() { return connection_; }
    xcb_window_t root() const { return root_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

// An application in a process of its own: one window, class "Terminal",
// mapped and given the keyboard focus, its process in _NET_WM_PID and the
// window made the active one, as an honest application and window manager
// leave it. Ended with the object.
class OtherProcessWindow {
public:
    OtherProcessWindow() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            X11Client x;
            const xcb_window_t window = x.window();
            x.setText(window, XCB_ATOM_WM_CLASS, std::string("terminal\0Terminal\0", 18));
            x.set(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, static_cast<std::uint32_t>(::getpid()));
            x.activate(window);
            x.map(window);
            x.focus(window);
            x.sync();
            const std::uint32_t id = window;
            if (::write(ready[1], &id, sizeof id) != sizeof id) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        std::uint32_t id = 0;
        if (pid_ > 0 && ::read(ready[0], &id, sizeof id) == sizeof id) window_ = id;
        ::close(ready[0]);
    }
    ~OtherProcessWindow() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OtherProcessWindow(const OtherProcessWindow&) = delete;
    OtherProcessWindow& operator=(const OtherProcessWindow&) = delete;

    bool running() const { return pid_ > 0 && window_ != XCB_WINDOW_NONE; }
    int pid() const { return static_cast<int>(pid_); }
    xcb_window_t window() const { return window_; }

private:
    pid_t pid_ = -1;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

TEST(X11FrontApp, NamesTheFocusedApplicationByTheProcessTheServerKnows) {
    REQUIRE_XVFB();
    X11Client x;
    X11FrontApp front(XvfbDisplay::display);
    const int me = static_cast<int>(::getpid());

    struct Case {
        std::string name;
        std::optional<std::string> wmClass;
        // Where the keyboard goes: the top-level window itself, a window
        // inside it (a toolkit's focus window), or the application's window
        // inside a window manager's frame.
        enum { itself, inside, framed } focus;
        std::optional<RunningApplication> front;
    };
    const std::vector<Case> cases = {
        {"a terminal", std::string("gnome-terminal-server\0Gnome-terminal\0", 38), Case::itself,
         RunningApplication{me, "Gnome-terminal"}},
        {"only an instance name", std::string("xterm\0", 6), Case::itself, RunningApplication{me, "xterm"}},
        {"no class", std::nullopt, Case::itself, RunningApplication{me, ""}},
        {"a Latin-1 class", std::string("cafe\0Caf\xe9\0", 10), Case::itself, RunningApplication{me, "Caf\xc3\xa9"}},
        {"focus on a window inside", std::string("xterm\0XTerm\0", 12), Case::inside, RunningApplication{me, "XTerm"}},
        {"inside a window manager's frame", std::string("xterm\0XTerm\0", 12), Case::framed,
         RunningApplication{me, "XTerm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11Client windowManager;
        const xcb_window_t frame = windowManager.window();
        windowManager.setText(frame, XCB_ATOM_WM_CLASS, std::string("frame\0Frame\0", 12));
        const xcb_window_t window = x.window();
        if (c.wmClass) x.setText(window, XCB_ATOM_WM_CLASS, *c.wmClass);
        x.sync();
        if (c.focus == Case::framed) {
            windowManager.reparent(window, frame);
            windowManager.set(window, "WM_STATE", windowManager.atom("WM_STATE"), 1);
            windowManager.map(frame);
            windowManager.sync();
        }
        x.map(window);
        const xcb_window_t inner = x.window(window);
        x.map(inner);
        x.focus(c.focus == Case::inside ? inner : window);
        x.sync();
        EXPECT_EQ(front.frontmostApplication(), c.front);
        x.destroy(window);
        windowManager.destroy(frame);
        x.sync();
    }

    // No window holds the keyboard: none at all, the keyboard following the
    // pointer, or the root window itself.
    for (const xcb_window_t nowhere :
         {xcb_window_t{XCB_WINDOW_NONE}, xcb_window_t{XCB_INPUT_FOCUS_POINTER_ROOT}, x.root()}) {
        SCOPED_TRACE(nowhere);
        x.focus(nowhere);
        x.sync();
        EXPECT_EQ(front.frontmostApplication(), std::nullopt);
    }
}

TEST(X11FrontApp, AClientThatForgesTheActiveWindowAndItsProcessIsNotInFront) {
    REQUIRE_XVFB();
    const OtherProcessWindow terminal;
    ASSERT_TRUE(terminal.running());
    X11FrontApp front(XvfbDisplay::display);
    EXPECT_EQ(front.frontmostApplication(), (RunningApplication{terminal.pid(), "Terminal"}));

    // This process forges what a window manager and applications write: its
    // own window made the active one and named as its own, and the
    // terminal's window claimed for it too.
    X11Client forger;
    const xcb_window_t window = forger.window();
    forger.setText(window, XCB_ATOM_WM_CLASS, std::string("forger\0Forger\0", 14));
    forger.set(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, static_cast<std::uint32_t>(::getpid()));
    forger.set(terminal.window(), "_NET_WM_PID", XCB_ATOM_CARDINAL, static_cast<std::uint32_t>(::getpid()));
    forger.activate(window);
    forger.sync();
    EXPECT_EQ(front.frontmostApplication(), (RunningApplication{terminal.pid(), "Terminal"}));

    // Taking the keyboard for real is another matter: then it is in front.
    forger.map(window);
    forger.focus(window);
    forger.sync();
    EXPECT_EQ(front.frontmostApplication(), (RunningApplication{static_cast<int>(::getpid()), "Forger"}));
    forger.destroy(window);
    forger.sync();
}

TEST(X11FrontApp, WithoutADisplayThereIsNoFrontApplication) {
    EXPECT_EQ(X11FrontApp(":4242").frontmostApplication(), std::nullopt);
    EXPECT_EQ(X11FrontApp("").frontmostApplication(), std::nullopt);
}

TEST(SudoPromptPanelOnX11, LeavesTheFocusWhereItWasAndFloatsAbove) {
    REQUIRE_XVFB();
    QLineEdit terminal;
    terminal.show();
    terminal.activateWindow();
    terminal.setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return terminal.isActiveWindow() && terminal.hasFocus(); }));

    IndicatorModel model(IndicatorState::scanning);
    SudoPromptPanel panel({"sudo in Terminal", "Blink to approve", "Approved"}, model);
    panel.show();
    ASSERT_TRUE(processEventsUntil([&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
    X11Client x;
    x.sync();
    QApplication::processEvents();

    EXPECT_TRUE(terminal.isActiveWindow());
    EXPECT_TRUE(terminal.hasFocus());
    EXPECT_EQ(QGuiApplication::focusWindow(), terminal.windowHandle());
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(x.connection(), xcb_get_input_focus(x.connection()), nullptr);
    ASSERT_NE(focus, nullptr);
    EXPECT_NE(focus->focus, static_cast<xcb_window_t>(panel.winId()));
    std::free(focus);

    // What a window manager reads: no input wanted, kept above others.
    const auto property = [&](const char* name, xcb_atom_t type) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            x.connection(),
            xcb_get_property(x.connection(), 0, static_cast<xcb_window_t>(panel.winId()), x.atom(name), type, 0, 64),
            nullptr);
        std::vector<std::uint32_t> values;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    };
    const std::vector<std::uint32_t> hints = property("WM_HINTS", x.atom("WM_HINTS"));
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & 1u) << "the input hint is set";
    EXPECT_EQ(hints[1], 0u) << "and says no input";
    const std::vector<std::uint32_t> states = property("_NET_WM_STATE", XCB_ATOM_ATOM);
    EXPECT_NE(std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_ABOVE")), states.end());
}

}  // namespace
