// A stand-in for a terminal application on a display without a window
// manager, for tests that run sudo with the real agent:
//
//   front-terminal [--elsewhere] PROGRAM [ARGUMENT...]
//
// opens a window on $DISPLAY, names itself in it (_NET_WM_PID, WM_CLASS
// "front-terminal", "FrontTerminal"), gives it the keyboard focus and makes
// it the active window on the root window, as a window manager would on a
// click, and runs PROGRAM as its child with its own standard input. With
// --elsewhere the window is made by a process beside PROGRAM instead, on a
// connection of its own, so the application in front is not the one PROGRAM
// was started from.
//
// PROGRAM's standard output and error are passed on, and then one line:
//
//   front-terminal: status S, ran T s, prompt after P s
//
// S is PROGRAM's exit status (128 + the signal when killed), T the seconds
// from starting it to its end, and P the seconds until it printed Veyra's
// "look at the camera" line, or "-" when it did not. Exit status 125 when
// the display or PROGRAM cannot be reached.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kShown = "Veyra: look at the camera and blink.";
constexpr char kClass[] = "front-terminal\0FrontTerminal";

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

void setCardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                 std::uint32_t value) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, name, type, 32, 1, &value);
}

// Waits until the server has handled every request sent so far, so that the
// agent sees this window in front before PROGRAM asks it anything.
void sync(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

const xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    return screens.data;
}

// The window in front: the server knows it as the window of the client that
// made it on `connection`, which is what the agent asks the server.
xcb_window_t showWindow(xcb_connection_t* connection, const xcb_screen_t* screen) {
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    setCardinal(connection, window, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                static_cast<std::uint32_t>(::getpid()));
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                        kClass);
    xcb_map_window(connection, window);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    setCardinal(connection, screen->root, atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, window);
    sync(connection);
    return window;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool elsewhere = argc > 1 && std::strcmp(argv[1], "--elsewhere") == 0;
    if (elsewhere) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: front-terminal [--elsewhere] PROGRAM [ARGUMENT...]\n");
        return 125;
    }

    // The process the window belongs to: this one, or a bystander with its
    // own connection that shows the window and then only waits to be ended.
    // Forked before this process connects, so that it shares no connection.
    pid_t bystander = -1;
    if (elsewhere) {
        int ready[2];
        if (::pipe(ready) != 0) {
            std::perror("front-terminal: pipe");
            return 125;
        }
        bystander = ::fork();
        if (bystander == 0) {
            ::close(ready[0]);
            int screenNumber = 0;
            xcb_connection_t* own = xcb_connect(nullptr, &screenNumber);
            if (xcb_connection_has_error(own)) ::_exit(1);
            showWindow(own, screenOf(own, screenNumber));
            if (::write(ready[1], "", 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char shown = 0;
        const bool up = bystander > 0 && ::read(ready[0], &shown, 1) == 1;
        ::close(ready[0]);
        if (!up) {
            std::fprintf(stderr, "front-terminal: the bystander's window did not open\n");
            if (bystander > 0) {
                ::kill(bystander, SIGKILL);
                ::waitpid(bystander, nullptr, 0);
            }
            return 125;
        }
    }

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "front-terminal: cannot open the display\n");
        xcb_disconnect(connection);
        if (bystander > 0) {
            ::kill(bystander, SIGKILL);
            ::waitpid(bystander, nullptr, 0);
        }
        return 125;
    }
    const xcb_screen_t* screen = screenOf(connection, screenNumber);
    const xcb_atom_t active = atom(connection, "_NET_ACTIVE_WINDOW");
    const xcb_window_t window = elsewhere ? xcb_window_t{XCB_WINDOW_NONE} : showWindow(connection, screen);

    // PROGRAM writes to a terminal, as it would in a real one: sudo's own
    // output is then line-buffered and each line arrives as it is printed.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
        std::perror("front-terminal: terminal");
        return 125;
    }
    // Kept open here until PROGRAM is gone, so the terminal never hangs up
    // before PROGRAM has opened it.
    const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (side < 0 || ::tcgetattr(side, &raw) != 0) {
        std::perror("front-terminal: terminal");
        return 125;
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(side, TCSANOW, &raw);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("front-terminal: fork");
        return 125;
    }
    if (child == 0) {
        ::dup2(side, STDOUT_FILENO);
        ::dup2(side, STDERR_FILENO);
        ::close(xcb_get_file_descriptor(connection));
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "front-terminal: cannot run %s\n", argv[first]);
        ::_exit(125);
    }

    // Passed on as it comes, watching for the module's line; the line can
    // arrive split over reads. The child's end wakes the wait at once where
    // the kernel gives a descriptor for it, else within a few milliseconds.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    std::string seen;
    std::optional<double> prompt;
    const auto pass = [&](int timeoutMs) {
        pollfd ready[2] = {{terminal, POLLIN, 0}, {exited, POLLIN, 0}};
        if (::poll(ready, exited >= 0 ? 2 : 1, timeoutMs) <= 0 || !(ready[0].revents & POLLIN)) return false;
        char buffer[4096];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) return false;
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        if (!prompt) {
            seen.append(buffer, static_cast<std::size_t>(n));
            if (seen.find(kShown) != std::string::npos) prompt = secondsSince(start);
        }
        return true;
    };
    int status = 0;
    for (;;) {
        pass(5);
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) break;
    }
    const double ran = secondsSince(start);
    ::close(side);
    while (pass(0)) {
    }
    ::close(terminal);
    if (exited >= 0) ::close(exited);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    if (bystander > 0) {
        ::kill(bystander, SIGKILL);
        ::waitpid(bystander, nullptr, 0);
    }
    // No window in front once this one is gone, rather than a dangling one.
    xcb_delete_property(connection, screen->root, active);
    if (window != XCB_WINDOW_NONE) xcb_destroy_window(connection, window);
    sync(connection);
    xcb_disconnect(connection);

    std::string promptText = "-";
    if (prompt) {
        char number[32];
        std::snprintf(number, sizeof number, "%.3f", *prompt);
        promptText = number;
    }
    std::printf("\nfront-terminal: status %d, ran %.3f s, prompt after %s s\n", code, ran, promptText.c_str());
    return 0;
}
