// The guide's trust check against the real accessibility bus launcher
// (at-spi-bus-launcher) on a private session bus of the test's own, with
// the desktop settings service (dconf) that keeps its switch, in a home
// folder of the test's own.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/prompts/AccessibilityTrust.h"
#include "tests/support/ProcessLaunch.h"
#include "tests/support/SharedFaces.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLauncher = "/usr/libexec/at-spi-bus-launcher";
const fs::path kServices = "/usr/share/dbus-1/services";

// A session bus that can start only the services copied into its own
// folder: the accessibility bus's launcher and dconf, or nothing.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::vector<std::string>& services) {
        char folder[] = "/tmp/veyra-guide-bus-XXXXXX";
        root_ = ::mkdtemp(folder);
        fs::create_directories(root_ / "services");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        for (const std::string& service : services)
            fs::copy_file(kServices / (service + ".service"), root_ / "services" / (service + ".service"));
        std::ofstream(root_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << (root_ / "bus").string() << "</listen><servicedir>" << (root_ / "services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "<allow own=\"*\"/>"
               "</policy></busconfig>\n";
        address_ = "unix:path=" + (root_ / "bus").string();
        TestProcess::Launch bus;
        bus.arguments = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                         "--config-file=" + (root_ / "bus.conf").string()};
        // What the services it starts see: nothing of the machine's own
        // settings is read or written.
        bus.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (root_ / "home").string(),
                           "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
                           "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(), "DBUS_SESSION_BUS_ADDRESS=" + address_};
        bus.dieWithTest = true;
        bus_ = TestProcess::launch(bus);
        for (int i = 0; i < 500 && !fs::exists(root_ / "bus"); ++i) std::this_thread::sleep_for(10ms);
    }
    ~PrivateSessionBus() {
        // The bus and whatever it started share its process group.
        TestProcess::end(bus_);
        std::error_code error;
        fs::remove_all(root_, error);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool up() const { return fs::exists(root_ / "bus"); }
    const std::string& address() const { return address_; }
    pid_t group() const { return bus_; }

private:
    fs::path root_;
    std::string address_;
    pid_t bus_ = -1;
};

class AccessibilityTrustOnABus : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& needed : {kLauncher, fs::path("/usr/bin/dbus-daemon"), kServices / "org.a11y.Bus.service",
                                       kServices / "ca.desrt.dconf.service"})
            if (!fs::exists(needed)) {
                if (SharedFaces::underCI()) FAIL() << needed << " is missing (scripts/setup installs it)";
                GTEST_SKIP() << needed << " is missing (scripts/setup installs it)";
            }
    }

    // The launcher's process, once the bus started it: in the bus's
    // process group, though not its child (the bus forks twice).
    static std::optional<pid_t> launcher(pid_t group) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = TestProcess::read(entry.path() / "stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
            // State, parent, then the process group.
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0, pgrp = 0;
            fields >> state >> parent >> pgrp;
            if (pgrp == group && TestProcess::firstLine(entry.path() / "comm") == "at-spi-bus-laun")
                return std::stoi(name);
        }
        return std::nullopt;
    }
};

TEST_F(AccessibilityTrustOnABus, TurnsTheBusOnAndReadsItBack) {
    PrivateSessionBus bus({"org.a11y.Bus", "ca.desrt.dconf"});
    ASSERT_TRUE(bus.up());
    AccessibilityTrust trust(bus.address());
    EXPECT_TRUE(trust.busInstalled());
    // Not started by looking.
    EXPECT_EQ(trust.busEnabled(), false);
    EXPECT_FALSE(launcher(bus.group()));

    EXPECT_TRUE(trust.turnOnBus());
    EXPECT_TRUE(launcher(bus.group())) << "the launcher was started to be switched on";
    EXPECT_EQ(trust.busEnabled(), true);
    // A second trust check (a later showing of the guide) sees the same.
    EXPECT_EQ(AccessibilityTrust(bus.address()).busEnabled(), true);
}

TEST_F(AccessibilityTrustOnABus, WithoutTheLauncherInstalledThereIsNothingToTurnOn) {
    PrivateSessionBus bus({});
    ASSERT_TRUE(bus.up());
    AccessibilityTrust trust(bus.address());
    EXPECT_FALSE(trust.busInstalled());
    EXPECT_FALSE(trust.turnOnBus());
}

TEST_F(AccessibilityTrustOnABus, AHangingLauncherAnswersNothingWithinTheBound) {
    PrivateSessionBus bus({"org.a11y.Bus", "ca.desrt.dconf"});
    ASSERT_TRUE(bus.up());
    AccessibilityTrust trust(bus.address(), 300);
    ASSERT_TRUE(trust.turnOnBus());
    const std::optional<pid_t> running = launcher(bus.group());
    ASSERT_TRUE(running);
    ::kill(*running, SIGSTOP);
    // Still owning its name, it answers nothing: the guide waits, it does
    // not call the bus off or hang.
    EXPECT_EQ(trust.busEnabled(), std::nullopt);
    EXPECT_TRUE(trust.busInstalled());
    ::kill(*running, SIGCONT);
    EXPECT_EQ(trust.busEnabled(), true);
}

TEST_F(AccessibilityTrustOnABus, NoSessionBusAtAllIsNothingToExplain) {
    AccessibilityTrust trust("unix:path=/nonexistent/veyra-no-bus");
    EXPECT_FALSE(trust.busInstalled());
    EXPECT_EQ(trust.busEnabled(), std::nullopt);
    EXPECT_FALSE(trust.turnOnBus());
}

TEST(AccessibilityTrustSession, TellsWaylandFromX11ByTheLoginsVariables) {
    struct Case {
        const char* type;
        const char* waylandDisplay;
        const char* display;
        bool wayland;
    };
    const std::vector<Case> cases = {
        {"x11", nullptr, ":0", false},       {"wayland", "wayland-0", ":0", true},  // XWayland's display beside it
        {"wayland", nullptr, nullptr, true}, {"x11", "wayland-0", ":0", false},     // the login's own word counts
        {"", "wayland-0", nullptr, true},    {nullptr, "wayland-0", ":1", false},
        {"tty", nullptr, nullptr, false},    {nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessibilityTrust::waylandSession(c.type, c.waylandDisplay, c.display), c.wayland)
            << (c.type ? c.type : "(unset)") << " " << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " "
            << (c.display ? c.display : "(unset)");
}

}  // namespace
