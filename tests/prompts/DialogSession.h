#pragma once

// A desktop session of a test's own for the pop-up filler's desktop: Xvfb, a
// private session bus with the accessibility bus switched on, and a small
// GTK 3 password dialog driven through its standard input.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/lockscreen/TestDisplay.h"
#include "tests/support/ProcessLaunch.h"

namespace DialogSession {

using namespace std::chrono_literals;

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// One line of a child's output, or nothing after `limit`.
inline std::optional<std::string> readLine(int fd, std::string& pending, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// The machine every case shares: one display, one session bus, one
// accessibility bus, all ended with the suite.
struct Session {
    TestDisplay display;
    pid_t bus = -1;
    pid_t launcher = -1;
    std::string address;
    std::vector<std::string> environment;

    bool start() {
        if (display.name().empty()) return false;
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
        TestProcess::Launch daemon;
        daemon.arguments = {kDbusDaemon, "--session", "--nofork", "--print-address=3"};
        daemon.descriptor3 = pipe[1];
        daemon.dieWithTest = true;
        bus = TestProcess::launch(daemon);
        ::close(pipe[1]);
        std::string pending;
        const std::optional<std::string> line = readLine(pipe[0], pending, 10s);
        ::close(pipe[0]);
        if (!line || line->empty()) return false;
        address = *line;
        environment = {"DISPLAY=" + display.name(),
                       "DBUS_SESSION_BUS_ADDRESS=" + address,
                       "HOME=/tmp",
                       "PATH=/usr/bin:/bin",
                       "GSETTINGS_BACKEND=memory",
                       "NO_AT_BRIDGE=0"};
        TestProcess::Launch bus;
        bus.arguments = {kBusLauncher, "--launch-immediately"};
        bus.environment = environment;
        bus.dieWithTest = true;
        launcher = TestProcess::launch(bus);
        // Not a word to org.a11y.Bus before the launcher holds the name: a
        // call to it unowned has the session bus start a second launcher of
        // its own, outside the launcher's process group, and the tests that
        // stop the launcher's group would then stop the wrong bus.
        for (int i = 0;; ++i) {
            TestProcess::Launch owned;
            owned.environment = environment;
            if (TestProcess::sessionNameOwned(owned, "org.a11y.Bus")) break;
            if (i == 100) return false;
            std::this_thread::sleep_for(100ms);
        }
        // Switched on the way a desktop's accessibility setting does it.
        for (int i = 0; i < 100; ++i) {
            TestProcess::Launch set;
            set.arguments = {"/usr/bin/gdbus",  "call",         "--session",
                             "--dest",          "org.a11y.Bus", "--object-path",
                             "/org/a11y/bus",   "--method",     "org.freedesktop.DBus.Properties.Set",
                             "org.a11y.Status", "IsEnabled",    "<true>"};
            set.environment = environment;
            if (TestProcess::runToEnd(set, "", 10s).status == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    ~Session() {
        TestProcess::end(launcher);
        TestProcess::end(bus);
    }
};

inline Session* session = nullptr;

// The test's password dialog, driven through its standard input.
class Dialog {
public:
    explicit Dialog(std::vector<std::string> arguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        TestProcess::Launch launch;
        launch.arguments = {kPython, std::string(VEYRA_SOURCE_DIR) + "/tests/prompts/password_dialog.py"};
        launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
        launch.environment = session->environment;
        launch.input = in[0];
        launch.output = out[1];
        launch.dieWithTest = true;
        pid_ = TestProcess::launch(launch);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Dialog() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        TestProcess::end(pid_);
    }
    pid_t pid() const { return pid_; }
    // Whatever a toolkit warns about on the way is passed over.
    bool ready() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            const std::optional<std::string> next = line(20s);
            if (!next) return false;
            if (*next == "ready") return true;
        }
        return false;
    }
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        return readLine(output_, pending_, limit);
    }
    bool command(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        return this->line() == "done";
    }
    // The password field's text, or with `field` "user" the user-name field's.
    std::optional<std::string> typed(const std::string& field = "") {
        const std::string line = "report" + (field.empty() ? "" : " " + field) + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        const std::optional<std::string> text = this->line();
        this->line();  // "done"
        if (!text || text->rfind("text:", 0) != 0) return std::nullopt;
        return text->substr(5);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace DialogSession
