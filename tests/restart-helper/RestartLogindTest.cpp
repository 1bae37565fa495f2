// The restart helper's view of the system against a real logind (elogind on
// a private system bus): the console, shutdowns, the display inhibitor, and
// the lock helper locking a real session and waiting for its unlock. One
// logind and one session for the whole suite. Runs as root.
#include "restart-helper/restart_helper.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateLogind.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kState = "/var/tmp/veyra-restart-helper-logind";
constexpr const char* kDisplay = ":97";

struct Machine {
    int lock = -1;
    std::optional<TestProcess::Identity> user;
    std::unique_ptr<PrivateLogind> logind;
    std::optional<PrivateLogind::Session> session;
};

Machine* machine = nullptr;
std::string skipWhy, failWhy;

std::vector<std::string>* logged = nullptr;

void collect(void*, const char* line) {
    if (logged) logged->push_back(line);
}

}  // namespace

class RestartHelperOnLogind : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!PrivateLogind::suitable("runs a logind", skipWhy, failWhy)) return;
        machine = new Machine;
        machine->lock = PrivateLogind::lockMachine(failWhy);
        if (machine->lock < 0) return;
        PrivateLogind::repair(kState / "logind");
        fs::create_directories(kState);
        machine->user = TestProcess::identityOf("nobody");
        if (!machine->user) {
            failWhy = "the user nobody is missing";
            return;
        }
        machine->logind = std::make_unique<PrivateLogind>(kState / "logind");
        if (!machine->logind->failure().empty()) {
            std::ifstream log(kState / "logind/elogind.log");
            failWhy = machine->logind->failure() + std::string(std::istreambuf_iterator<char>(log), {});
            return;
        }
        std::string why;
        machine->session = machine->logind->createSession(*machine->user, kDisplay, why);
        if (!machine->session) failWhy = why;
    }

    static void TearDownTestSuite() {
        if (!machine) return;
        if (machine->logind) {
            if (machine->session) machine->logind->closeSession(*machine->session);
            machine->logind.reset();
        }
        PrivateLogind::repair(kState / "logind");
        std::error_code error;
        fs::remove_all(kState, error);
        if (machine->lock >= 0) ::close(machine->lock);
        delete machine;
        machine = nullptr;
    }

    void SetUp() override {
        if (!failWhy.empty()) FAIL() << failWhy;
        if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;
        address = machine->logind->address();
        system = *veyra_restart_real_system();
        system.data = const_cast<char*>(address.c_str());
        config.system = &system;
        config.log = collect;
        logged = &lines;
        ASSERT_TRUE(machine->logind->setLockedHint(machine->session->id, false));
    }

    void TearDown() override { logged = nullptr; }

    std::string address;
    veyra_restart_system system{};
    veyra_restart_config config{};
    std::vector<std::string> lines;
};

TEST_F(RestartHelperOnLogind, ReadsTheConsoleShutdownsAndTheSession) {
    // The session has no seat (no virtual terminal here): nobody is at the
    // console, which logind can say, so it is the login screen, not "unknown".
    uid_t uid = 12345;
    EXPECT_EQ(system.console_user(system.data, &uid), 0);
    EXPECT_EQ(system.shutting_down(system.data), 0);

    int locked = -1, onConsole = -1;
    ASSERT_EQ(system.session_state(system.data, machine->user->uid, &locked, &onConsole), 0);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(onConsole, 1);
    ASSERT_TRUE(machine->logind->setLockedHint(machine->session->id, true));
    ASSERT_EQ(system.session_state(system.data, machine->user->uid, &locked, &onConsole), 0);
    EXPECT_EQ(locked, 1);

    // A user without a session has nothing to lock or read.
    EXPECT_EQ(system.session_state(system.data, 1, &locked, &onConsole), -1);
    EXPECT_EQ(system.lock_session(system.data, 1), -1);

    const int held = system.keep_display_on(system.data, "Veyra face check after a restart");
    EXPECT_GE(held, 0);
    if (held >= 0) ::close(held);
}

TEST_F(RestartHelperOnLogind, NoLogindIsUnknownNotALoginScreen) {
    const std::string nowhere = "unix:path=/nonexistent/veyra-no-bus";
    veyra_restart_system none = *veyra_restart_real_system();
    none.data = const_cast<char*>(nowhere.c_str());
    uid_t uid = 0;
    EXPECT_EQ(none.console_user(none.data, &uid), -1);
    EXPECT_EQ(none.shutting_down(none.data), -1);
    EXPECT_EQ(none.keep_display_on(none.data, "x"), -1);
    EXPECT_EQ(none.lock_session(none.data, machine->user->uid), -1);
}

// Without an address of its own it asks the system bus wherever the
// service manager says it is.
TEST_F(RestartHelperOnLogind, FindsTheSystemBusFromItsEnvironment) {
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const veyra_restart_system* real = veyra_restart_real_system();
    int locked = -1, onConsole = -1;
    EXPECT_EQ(real->shutting_down(real->data), 0);
    EXPECT_EQ(real->session_state(real->data, machine->user->uid, &locked, &onConsole), 0);
    if (saved) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

// The lock helper asks logind to lock the user's session; a locker (played
// here by the test, as xss-lock would) answers logind's Lock signal by
// setting LockedHint, and the helper ends once the session is unlocked.
TEST_F(RestartHelperOnLogind, LockHelperLocksTheSessionAndEndsAtItsUnlock) {
    std::string unreached;
    GDBusConnection* bus = PrivateLogind::connectTo(address, unreached);
    ASSERT_NE(bus, nullptr) << unreached;
    std::atomic<int> lockSignals{0};
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Session", "Lock", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            ++*static_cast<std::atomic<int>*>(data);
        },
        &lockSignals, nullptr);

    std::atomic<int> status{-1};
    std::thread helper([&] { status = veyra_restart_lock(&config, std::to_string(machine->user->uid).c_str()); });
    // The locker: locks on the signal, and the owner unlocks a little later.
    for (int i = 0; i < 500 && lockSignals == 0; i++) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lockSignals, 1);
    EXPECT_TRUE(machine->logind->setLockedHint(machine->session->id, true));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(status, -1) << "ended while the session was still locked";
    EXPECT_TRUE(machine->logind->setLockedHint(machine->session->id, false));
    helper.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"veyra restart: screen locked for the face check"});

    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
}

TEST_F(RestartHelperOnLogind, LockHelperGivesUpWhenNoLockerLocks) {
    EXPECT_EQ(veyra_restart_lock(&config, std::to_string(machine->user->uid).c_str()), 3);
    EXPECT_TRUE(lines.empty());
}
