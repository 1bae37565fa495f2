// What arming and the diagnostics read of logind, against a stand-in for it
// on a private bus: whether the owner sits at the unlocked console, the
// session and power signals, and a machine where nobody answers for logind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/restart/RestartArming.h"
#include "app/restart/RestartDiagnostics.h"
#include "app/store/Store.h"
#include "tests/lockscreen/FakeBusService.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GetSessionByPID returns this path, and the session object is served at it. The Lock and Unlock
// signals below are emitted from here and are expected to reach the handlers.
constexpr const char* kOwn = "/org/freedesktop/login1/session/c1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

// Only the private bus: no desktop of the machine running the tests may
// answer in its place.
void useOnly(const std::string& systemBus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("DISPLAY");
}

// With callerInSession false, the handler returns no value for GetSessionByPID. The test reads
// that as logind running but knowing no session of this process.
FakeBusService::Object manager(bool callerInSession) {
    return {kManagerPath,
            R"(<node><interface name="org.freedesktop.login1.Manager">
                 <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
                 <signal name="PrepareForSleep"><arg type="b"/></signal>
                 <signal name="PrepareForShutdown"><arg type="b"/></signal>
               </interface></node>)",
            [=](const std::string& member, GVariant*, GUnixFDList**) -> GVariant* {
                // The reply is the same fixed path whatever PID is passed in, so every caller
                // appears to own session c1.
                if (member == "GetSessionByPID" && callerInSession) return g_variant_new("(o)", kOwn);
                return nullptr;
            },
            nullptr};
}

// These are the three session properties the console check reads. Each case in the table below
// sets one value of this.
struct SessionState {
    bool active;
    const char* seat;  // "" for a session on no seat (a remote login)
    bool locked;
};

// The lambda captures a copy of state and serves it read-only. There is no method handler, so only
// property reads and the emitted Lock and Unlock signals reach this object.
FakeBusService::Object session(const SessionState& state) {
    return {kOwn,
            R"xml(<node><interface name="org.freedesktop.login1.Session">
                 <property name="Active" type="b" access="read"/>
                 <property name="Seat" type="(so)" access="read"/>
                 <property name="LockedHint" type="b" access="read"/>
                 <signal name="Lock"/><signal name="Unlock"/>
               </interface></node>)xml",
            nullptr, [state](const std::string& name) -> GVariant* {
                if (name == "Active") return g_variant_new_boolean(state.active);
                if (name == "LockedHint") return g_variant_new_boolean(state.locked);
                // Any name other than Active or LockedHint falls through to Seat. Seat is an (id,
                // path) pair: an empty id gets "/", and "seat1" gets
                // /org/freedesktop/login1/seat/seat1.
                const std::string seat = state.seat;
                return g_variant_new("(so)", seat.c_str(),
                                     seat.empty() ? "/" : ("/org/freedesktop/login1/seat/" + seat).c_str());
            }};
}

// The check is tri-state: with nobody owning the logind name, unlockedOnConsoleIfKnown gives
// nullopt, while unlockedOnConsole folds that unknown into false.
TEST(RestartConsole, OnlyTheActiveUnlockedSessionOnTheFirstSeatIsAtTheConsole) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    useOnly(bus.address());
    // This runs before any service has claimed org.freedesktop.login1 on the private bus, so the
    // query has no owner to reach.
    EXPECT_EQ(RestartArming::unlockedOnConsoleIfKnown(), std::nullopt) << "nobody answers for logind";
    EXPECT_FALSE(RestartArming::unlockedOnConsole());

    struct Case {
        const char* name;
        SessionState state;
        bool atConsole;
    };
    // Only the first row is active, unlocked and on seat0. Each other row breaks exactly one of
    // those three conditions.
    const std::vector<Case> cases = {
        {"active and unlocked on seat0", {true, "seat0", false}, true},
        {"another session is in front", {false, "seat0", false}, false},
        {"locked", {true, "seat0", true}, false},
        {"a remote login, on no seat", {true, "", false}, false},
        {"on a second seat", {true, "seat1", false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The service is declared inside the loop, so each case's owner of the name goes out of
        // scope at the end of its iteration, before the next case's owner is built.
        FakeBusService logind(bus.address(), "org.freedesktop.login1", {manager(true), session(c.state)});
        ASSERT_TRUE(logind.serving());
        EXPECT_EQ(RestartArming::unlockedOnConsoleIfKnown(), c.atConsole);
    }
    // logind runs but knows no session of this process or user: it answers,
    // and the answer is no.
    FakeBusService logind(bus.address(), "org.freedesktop.login1", {manager(false)});
    ASSERT_TRUE(logind.serving());
    // Unlike the nullopt at the start, this is a known false: the name has an owner that replies,
    // without a session.
    EXPECT_EQ(RestartArming::unlockedOnConsoleIfKnown(), false);
}

TEST(RestartSessionEvents, LogindsSignalsReachTheirHandlers) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    useOnly(bus.address());
    FakeBusService logind(bus.address(), "org.freedesktop.login1", {manager(true), session({true, "seat0", false})});
    ASSERT_TRUE(logind.serving());

    // Handlers run on the watch's thread while the test thread reads heard, so every access to
    // heard takes this mutex.
    std::mutex mutex;
    std::vector<std::string> heard;
    const auto record = [&](std::string what) {
        std::lock_guard guard(mutex);
        heard.push_back(std::move(what));
    };
    const auto events = platformSessionEvents();
    SessionEvents::Handlers handlers;
    handlers.lockChanged = [&] { record("lock"); };
    handlers.activeChanged = [&] { record("active"); };
    // One handler records both directions of the bool argument, so each case can tell sleep from
    // wake.
    handlers.prepareForSleep = [&](bool sleeping) { record(sleeping ? "sleep" : "wake"); };
    handlers.prepareForShutdown = [&](bool off) { record(off ? "power-off" : "power-off called off"); };
    events->watch(handlers);

    // waitFor polls every 10 ms and returns true once heard holds at least count entries. It does
    // not reject extra entries; the callers compare heard exactly.
    const auto waitFor = [&](std::size_t count, std::chrono::milliseconds limit = 10s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            {
                std::lock_guard guard(mutex);
                if (heard.size() >= count) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // The watch subscribes on its own thread: the first signal is sent until
    // it is heard.
    for (int tries = 0; tries < 100; ++tries) {
        // Each retry emits a fresh PrepareForSleep(true). Whatever these probes record is cleared
        // below, so it never counts toward the cases.
        logind.emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
        if (waitFor(1, 100ms)) break;
    }
    // After up to 100 tries of 100 ms each, this gives the subscription one last 10 s wait.
    ASSERT_TRUE(waitFor(1)) << "the watch never subscribed";
    {
        std::lock_guard guard(mutex);
        heard.clear();
    }

    struct Case {
        const char* path;
        const char* interface;
        const char* member;
        // parameters is a function, so each emission builds a new GVariant at the moment of
        // sending.
        GVariant* (*parameters)();
        std::vector<std::string> heard;
    };
    const std::vector<Case> cases = {
        {kManagerPath,
         "org.freedesktop.login1.Manager",
         "PrepareForSleep",
         [] { return g_variant_new("(b)", FALSE); },
         {"wake"}},
        {kManagerPath,
         "org.freedesktop.login1.Manager",
         "PrepareForShutdown",
         [] { return g_variant_new("(b)", TRUE); },
         {"power-off"}},
        {kManagerPath,
         "org.freedesktop.login1.Manager",
         "PrepareForShutdown",
         [] { return g_variant_new("(b)", FALSE); },
         {"power-off called off"}},
        {kOwn, "org.freedesktop.login1.Session", "Lock", [] { return static_cast<GVariant*>(nullptr); }, {"lock"}},
        {kOwn, "org.freedesktop.login1.Session", "Unlock", [] { return static_cast<GVariant*>(nullptr); }, {"lock"}},
        {kOwn,
         "org.freedesktop.DBus.Properties",
         "PropertiesChanged",
         [] {
             // The body is (interface, changed properties, invalidated names). Here it carries
             // Active=false for the Session interface and no invalidated names.
             GVariantBuilder changed;
             g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
             g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(FALSE));
             return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
         },
         {"active"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        logind.emit(c.path, c.interface, c.member, c.parameters());
        // waitFor returns as soon as the count is reached. The equality check that follows then
        // catches any extra or wrong entry.
        ASSERT_TRUE(waitFor(c.heard.size()));
        std::lock_guard guard(mutex);
        EXPECT_EQ(heard, c.heard);
        heard.clear();
    }
    // Another interface's property change is not the session's: a marker
    // signal after it shows it was passed over.
    GVariantBuilder changed;
    // The builder gets no entries, so the User change carries an empty property dictionary.
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    logind.emit("/org/freedesktop/login1/user/_1000", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", "org.freedesktop.login1.User", &changed, nullptr));
    // The marker is sent after the property change, from the same connection. If the property
    // change had reached activeChanged, "active" would be recorded before "sleep".
    logind.emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
    ASSERT_TRUE(waitFor(1));
    std::lock_guard guard(mutex);
    EXPECT_EQ(heard, std::vector<std::string>{"sleep"});
}

// The diagnostics on this machine's own backends (but its restart socket),
// where nobody answers for logind: a problem to read, not a failure.
TEST(RestartDiagnosticsHere, NoLogindIsAProblemNamed) {
    // mkdtemp replaces the XXXXXX in place in the string's own buffer and returns null on failure.
    std::string home = (fs::temp_directory_path() / "veyra-diagnose-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(home.data()));
    Store::useHome(home);
    // The bus address names a socket under the new temporary folder that nothing creates, so no
    // login manager can answer.
    useOnly("unix:path=" + home + "/no-bus");
    RestartDiagnostics::Environment env = RestartDiagnostics::platformEnvironment();
    // The machine's restart socket may be another suite's helper at work;
    // this test has nothing to say to it.
    env.helperRunning = [] { return false; };
    // Calling send fails the test. With logind missing, the run must stop before the arm test.
    env.send = [](const std::string&) {
        ADD_FAILURE() << "asked the helper with logind missing";
        return false;
    };
    const RestartDiagnostics::Snapshot snapshot = RestartDiagnostics::run(true, std::nullopt, env);
    EXPECT_FALSE(snapshot.sessionManagerRunning);
    // notTried agrees with send never having been called.
    EXPECT_EQ(snapshot.armTest.kind, RestartDiagnostics::ArmTest::Kind::notTried);
    bool named = false;
    // Only the presence of this title among the problems is checked, not how many problems there
    // are or their order.
    for (const auto& problem : RestartDiagnostics::problems(snapshot, "ada"))
        named = named || problem.title == "No login manager answers";
    EXPECT_TRUE(named);
    std::error_code error;
    fs::remove_all(home, error);
}

}  // namespace
