// The pop-up filler's Linux desktop against real components: Xvfb, a
// private session bus with the accessibility bus on it, and a small GTK 3
// password dialog read over AT-SPI and typed into with XTest.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/prompts/LinuxPromptDesktop.h"
#include "tests/lockscreen/TestDisplay.h"
#include "tests/support/ProcessLaunch.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// One line of a child's output, or nothing after `limit`.
std::optional<std::string> readLine(int fd, std::string& pending, std::chrono::milliseconds limit) {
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

Session* session = nullptr;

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
    bool ready() { return line(20s) == "ready"; }
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        return readLine(output_, pending_, limit);
    }
    bool command(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        return this->line() == "done";
    }
    std::optional<std::string> typed() {
        const std::string line = "report\n";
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

// Polls `condition` while the desktop catches up with a change; the tree
// follows focus changes asynchronously.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class AtspiDesktop : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (::access(kPython, X_OK) != 0 || ::access(kBusLauncher, X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        session = new Session;
        if (!session->start()) {
            delete session;
            session = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }
    void SetUp() override {
        REQUIRE_PROGRAM(kPython);
        REQUIRE_PROGRAM(kBusLauncher);
        REQUIRE_PROGRAM("/usr/bin/Xvfb");
        ASSERT_NE(session, nullptr) << "Xvfb, the session bus or the accessibility bus did not start";
        desktop = std::make_unique<LinuxPromptDesktop>(session->display.name(), session->address);
    }

    std::unique_ptr<LinuxPromptDesktop> desktop;
};

TEST_F(AtspiDesktop, ReadsTheFocusedPasswordFieldItsNeighboursAndTexts) {
    Dialog dialog({"Authenticate", "--user", "alice", "Authentication is needed to run /usr/bin/id", "Password:"});
    ASSERT_TRUE(dialog.ready());
    EXPECT_TRUE(desktop->accessibilityTrusted());
    EXPECT_TRUE(eventually([&] { return desktop->frontmostProcess() == dialog.pid(); }));

    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    const std::optional<AccessibleElement> focused = desktop->focusedElement(dialog.pid());
    EXPECT_EQ(focused->role, "password text");
    EXPECT_EQ(focused->value.value_or(""), "");

    const std::optional<std::vector<AccessibleElement>> siblings = desktop->focusedSiblings(dialog.pid());
    ASSERT_TRUE(siblings);
    EXPECT_NE(std::find(siblings->begin(), siblings->end(), AccessibleElement{"text", "alice"}), siblings->end());

    const std::optional<std::vector<std::string>> texts = desktop->windowTexts(dialog.pid(), 12);
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts,
              (std::vector<std::string>{"Authenticate", "Authentication is needed to run /usr/bin/id", "Password:"}));

    // Another process, or one with no window on the bus, shows nothing.
    EXPECT_FALSE(desktop->focusedElement(::getpid()));
    EXPECT_FALSE(desktop->windowTexts(::getpid(), 12));
}

TEST_F(AtspiDesktop, TypesIntoTheFocusedFieldAndSeesWhenFocusMoves) {
    Dialog dialog({"Authenticate", "--user", "alice", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));

    for (const std::string character : {"p", "\xC3\xA9", "!"}) EXPECT_TRUE(desktop->typeCharacter(character));
    EXPECT_TRUE(eventually([&] { return dialog.typed() == "p\xC3\xA9!"; }))
        << "typed: " << dialog.typed().value_or("?");
    EXPECT_TRUE(eventually([&] {
        const auto focused = desktop->focusedElement(dialog.pid());
        return focused && focused->role == "password text" && !focused->value.value_or("").empty();
    })) << "a field holding characters reads as not empty";

    ASSERT_TRUE(dialog.command("user"));
    EXPECT_TRUE(eventually([&] {
        const auto focused = desktop->focusedElement(dialog.pid());
        return focused && focused->role == "text" && focused->value == "alice";
    })) << "the element read last is not taken for the focused one once the focus moved";
    ASSERT_TRUE(dialog.command("password"));
    EXPECT_TRUE(eventually([&] {
        const auto focused = desktop->focusedElement(dialog.pid());
        return focused && focused->role == "password text";
    }));
}

TEST_F(AtspiDesktop, ATreeWiderAndDeeperThanAnyDialogIsReadWithinBounds) {
    Dialog dialog({"Unlock Login Keyring", "--nest", "60", "--wide", "400", "The login keyring did not get unlocked"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->frontmostProcess() == dialog.pid(); }));
    const std::optional<std::vector<std::string>> texts = desktop->windowTexts(dialog.pid(), 100);
    if (texts) {
        EXPECT_LE(texts->size(), static_cast<std::size_t>(AtspiLimits{}.elements + 1));
    }
    // Found or not, the focused element can only ever be the password field.
    if (const auto focused = desktop->focusedElement(dialog.pid())) {
        EXPECT_EQ(focused->role, "password text");
    }
}

TEST_F(AtspiDesktop, AProgramThatStopsAnsweringEndsEveryReadWithNothing) {
    Dialog dialog({"Authenticate", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    ASSERT_EQ(::kill(dialog.pid(), SIGSTOP), 0);
    EXPECT_FALSE(desktop->focusedElement(dialog.pid()));
    EXPECT_FALSE(desktop->focusedSiblings(dialog.pid()));
    const auto texts = desktop->windowTexts(dialog.pid(), 12);
    EXPECT_TRUE(!texts || texts->empty());
    ::kill(dialog.pid(), SIGCONT);
}

}  // namespace
