// The lock flag over D-Bus, against a stand-in for logind on a private bus:
// which session it reads, the property it reads, and what it says when
// nobody answers.

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/LogindLock.h"
#include "tests/lockscreen/FakeBusService.h"

namespace {

constexpr const char* kAuto = "/org/freedesktop/login1/session/auto";
constexpr const char* kOwn = "/org/freedesktop/login1/session/c1";
constexpr const char* kGraphical = "/org/freedesktop/login1/session/c2";
constexpr const char* kUser = "/org/freedesktop/login1/user/_1000";

// A session object whose LockedHint the test sets.
FakeBusService::Object session(const char* path, const std::atomic<bool>& locked, const char* type = "b") {
    const std::string xml = std::string(R"(<node><interface name="org.freedesktop.login1.Session">)") +
                            R"(<property name="LockedHint" type=")" + type + R"(" access="read"/></interface></node>)";
    const bool boolean = std::string(type) == "b";
    return {path, xml, nullptr, [&locked, boolean](const std::string&) -> GVariant* {
                if (boolean) return g_variant_new_boolean(locked);
                return g_variant_new_string(locked ? "yes" : "no");
            }};
}

// logind's manager: the caller's session when it is in one, and the user.
FakeBusService::Object manager(bool callerInSession, bool userKnown) {
    return {"/org/freedesktop/login1",
            R"(<node><interface name="org.freedesktop.login1.Manager">
                 <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
                 <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
               </interface></node>)",
            [=](const std::string& member, GVariant*, GUnixFDList**) -> GVariant* {
                if (member == "GetSessionByPID" && callerInSession) return g_variant_new("(o)", kOwn);
                if (member == "GetUser" && userKnown) return g_variant_new("(o)", kUser);
                return nullptr;
            },
            nullptr};
}

// The user's graphical session, "/" when it has none.
FakeBusService::Object user(const char* display) {
    return {kUser,
            R"xml(<node><interface name="org.freedesktop.login1.User">
                 <property name="Display" type="(so)" access="read"/></interface></node>)xml",
            nullptr, [display](const std::string&) -> GVariant* {
                const std::string path = display;
                return g_variant_new("(so)", path.substr(path.rfind('/') + 1).c_str(), display);
            }};
}

TEST(LogindLock, ReadsTheSessionsLockedHint) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    LogindLock lock(bus.address());
    EXPECT_EQ(lock.locked(), std::nullopt) << "nobody answers for logind yet";

    std::atomic<bool> locked = false;
    FakeBusService logind(bus.address(), "org.freedesktop.login1", {manager(true, true), session(kOwn, locked)});
    ASSERT_TRUE(logind.serving());
    EXPECT_EQ(lock.locked(), false);
    locked = true;
    EXPECT_EQ(lock.locked(), true);
    locked = false;
    EXPECT_EQ(lock.locked(), false);
}

// Only the session that would show the lock screen may answer: the
// caller's own, else the user's graphical session, else whatever logind
// itself takes "auto" to mean.
TEST(LogindLock, AsksTheRightSession) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    struct Case {
        const char* name;
        bool callerInSession;
        bool userKnown;
        const char* userDisplay;
        const char* lockedSession;  // the one session whose hint is true
    };
    const Case cases[] = {
        {"inside a session: its own", true, true, kGraphical, kOwn},
        {"outside: the user's graphical session", false, true, kGraphical, kGraphical},
        {"outside, no graphical session: logind's choice", false, true, "/", kAuto},
        {"user unknown: logind's choice", false, false, "/", kAuto},
    };
    for (const Case& c : cases) {
        std::atomic<bool> yes = true, no = false;
        std::vector<FakeBusService::Object> objects = {manager(c.callerInSession, c.userKnown), user(c.userDisplay)};
        for (const char* path : {kOwn, kGraphical, kAuto})
            objects.push_back(session(path, std::string(path) == c.lockedSession ? yes : no));
        FakeBusService logind(bus.address(), "org.freedesktop.login1", objects);
        ASSERT_TRUE(logind.serving()) << c.name;
        EXPECT_EQ(LogindLock(bus.address()).locked(), true) << c.name;
    }
}

TEST(LogindLock, ASessionThatEndedIsLookedUpAgain) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::atomic<bool> locked = true;
    LogindLock lock(bus.address());
    {
        FakeBusService logind(bus.address(), "org.freedesktop.login1",
                              {manager(false, true), user(kGraphical), session(kGraphical, locked)});
        ASSERT_TRUE(logind.serving());
        EXPECT_EQ(lock.locked(), true);
    }
    // The user logged in again: a new graphical session, the old one gone.
    FakeBusService logind(bus.address(), "org.freedesktop.login1",
                          {manager(false, true), user(kOwn), session(kOwn, locked)});
    ASSERT_TRUE(logind.serving());
    EXPECT_EQ(lock.locked(), true);
}

TEST(LogindLock, AHintThatIsNotABooleanSaysNothing) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::atomic<bool> locked = true;
    FakeBusService logind(bus.address(), "org.freedesktop.login1", {manager(true, true), session(kOwn, locked, "s")});
    ASSERT_TRUE(logind.serving());
    EXPECT_EQ(LogindLock(bus.address()).locked(), std::nullopt);
}

TEST(LogindLock, ABusThatGoesAwayIsNoAnswerAndNoExit) {
    std::optional<LogindLock> lock;
    std::atomic<bool> locked = true;
    {
        PrivateBus bus;
        if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
        lock.emplace(bus.address());
        FakeBusService logind(bus.address(), "org.freedesktop.login1", {manager(true, true), session(kOwn, locked)});
        EXPECT_EQ(lock->locked(), true);
    }
    // The bus is gone under the open connection: the process goes on, and
    // the flag is unknown.
    EXPECT_EQ(lock->locked(), std::nullopt);
    EXPECT_EQ(LogindLock("unix:path=/nonexistent/veyra-bus").locked(), std::nullopt);
}

}  // namespace
