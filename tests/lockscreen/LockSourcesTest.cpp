// The lock screen's Linux desktop against the real things wherever the
// machine has them: Xvfb, the real X11 lockers (i3lock, xsecurelock, slock,
// xscreensaver), and stand-ins for logind and the screen saver service on
// private buses. Which source answers the lock flag, the hints, keeping the
// display on, and a display or bus that goes away.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/lockscreen/LinuxLockScreenDesktop.h"
#include "tests/lockscreen/FakeBusService.h"
#include "tests/lockscreen/TestDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path the fake logind returns from GetSessionByPID and serves the Session interface at. The
// signal table sends Session signals from it.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
// A display name that no test server uses, so the desktop gets no X connection.
constexpr const char* kNoDisplay = ":65000";
// A socket path that does not exist, so connecting to this bus fails.
constexpr const char* kNoBus = "unix:path=/nonexistent/veyra-test-bus";

// Checks the condition every 50 ms until it holds or the limit has passed. Some callers ignore the
// result and let the assertions that follow report the failure.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// logind as far as the desktop uses it: the caller's session, its
// LockedHint and signals, and idle inhibitors handed out as descriptors.
class Logind {
public:
    // The value served as LockedHint.
    std::atomic<bool> locked{false};
    // When false, LockedHint is served as the string "yes", which is not a boolean.
    std::atomic<bool> hintIsBoolean{true};
    // The far end of the last inhibitor handed out: it sees the end of file
    // once every copy of the inhibitor is closed.
    std::atomic<int> inhibitorFarEnd{-1};

    // One service owns org.freedesktop.login1 and serves both the Manager and the Session object.
    explicit Logind(const std::string& address) : service_(address, "org.freedesktop.login1", {manager(), session()}) {}
    // Only the newest far end is still open here; older ones were closed when they were replaced.
    ~Logind() {
        if (inhibitorFarEnd >= 0) ::close(inhibitorFarEnd);
    }
    bool serving() const { return service_.serving(); }
    FakeBusService& service() { return service_; }

private:
    // GetSessionByPID answers kSessionPath for any process. Any other call, Inhibit here, makes a
    // pipe, sends its write end as the reply's descriptor, and keeps the read end. PrepareForSleep
    // is declared so that tests can emit it.
    FakeBusService::Object manager() {
        return {"/org/freedesktop/login1",
                R"(<node><interface name="org.freedesktop.login1.Manager">
                     <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
                     <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                       <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
                     <signal name="PrepareForSleep"><arg type="b"/></signal>
                   </interface></node>)",
                [this](const std::string& member, GVariant*, GUnixFDList** fds) -> GVariant* {
                    if (member == "GetSessionByPID") return g_variant_new("(o)", kSessionPath);
                    int ends[2];
                    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
                    *fds = g_unix_fd_list_new();
                    // g_unix_fd_list_append stores a duplicate, so after ours is closed the only
                    // write ends are the list's and whatever the desktop receives. The read end
                    // reaches end of file once the desktop closes its copy.
                    const int index = g_unix_fd_list_append(*fds, ends[1], nullptr);
                    ::close(ends[1]);
                    // Swapping in the new far end closes the previous one, so only the last
                    // inhibitor handed out is watched.
                    const int previous = inhibitorFarEnd.exchange(ends[0]);
                    if (previous >= 0) ::close(previous);
                    return g_variant_new("(h)", index);
                },
                nullptr};
    }
    FakeBusService::Object session() {
        return {kSessionPath,
                R"(<node><interface name="org.freedesktop.login1.Session">
                     <property name="LockedHint" type="b" access="read"/>
                     <signal name="Lock"/><signal name="Unlock"/>
                   </interface></node>)",
                nullptr, [this](const std::string&) -> GVariant* {
                    // The getter answers LockedHint with either the boolean or the string that
                    // stands for a wrong type.
                    if (!hintIsBoolean) return g_variant_new_string("yes");
                    return g_variant_new_boolean(locked);
                }};
    }

    FakeBusService service_;
};

// The desktop's screen saver service, or a program that owns its name
// without any of its methods.
class ScreenSaver {
public:
    std::atomic<bool> active{false};
    // Every Inhibit call answers this cookie, which FallsBackToTheScreenSaversInhibit expects back
    // in UnInhibit.
    static constexpr std::uint32_t kCookie = 7;

    ScreenSaver(const std::string& address, const std::string& name, bool implemented)
        : implemented_(implemented), service_(address, name, {object(name)}) {}
    bool serving() const { return service_.serving(); }
    FakeBusService& service() { return service_; }

private:
    // The object path follows from the name, so "org.freedesktop.ScreenSaver" gives
    // "/org/freedesktop/ScreenSaver", the path the signal table sends from.
    FakeBusService::Object object(const std::string& name) {
        std::string path = "/" + name;
        for (char& c : path)
            if (c == '.') c = '/';
        return {path, R"(<node><interface name=")" + name + R"(">
                     <method name="GetActive"><arg type="b" direction="out"/></method>
                     <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                       <arg type="u" direction="out"/></method>
                     <method name="UnInhibit"><arg type="u" direction="in"/></method>
                     <method name="SimulateUserActivity"/>
                     <signal name="ActiveChanged"><arg type="b"/></signal>
                   </interface></node>)",
                [this](const std::string& member, GVariant*, GUnixFDList**) -> GVariant* {
                    // A saver built without methods gives no reply value for any call; only its
                    // name is owned on the bus.
                    if (!implemented_) return nullptr;
                    if (member == "GetActive") return g_variant_new("(b)", static_cast<gboolean>(active.load()));
                    if (member == "Inhibit") return g_variant_new("(u)", kCookie);
                    // UnInhibit and SimulateUserActivity reply with an empty tuple.
                    return g_variant_new("()");
                },
                nullptr};
    }

    bool implemented_;
    FakeBusService service_;
};

// Each test that needs a bus starts private dbus-daemon instances.
#define REQUIRE_BUSES()                          \
    do {                                         \
        REQUIRE_PROGRAM("/usr/bin/dbus-daemon"); \
    } while (0)

pid_t startI3lock(const std::string& display) {
    TestProcess::Launch launch;
    // i3lock's -n keeps it in the foreground, so the pid returned is the locker's own process.
    launch.arguments = {"/usr/bin/i3lock", "-n"};
    launch.environment = {"DISPLAY=" + display};
    launch.dieWithTest = true;
    return TestProcess::launch(launch);
}

// ---------------------------------------------------------------------------
// Which source answers.

enum class Service { absent, no, yes, notBoolean, withoutMethods };

struct SourceCase {
    const char* name;
    Service logind;
    Service freedesktopSaver;
    Service gnomeSaver;
    bool display;
    bool i3lock;
    // The answer that locked() should give; nullopt means no source could answer at all.
    std::optional<bool> locked;
    const char* source;
};

// The precedence these cases describe has several parts. logind's hint comes first when it is a
// boolean. A screen saver that answers is asked only when logind gives no answer, and
// freedesktop's saver comes before GNOME's. A locker window on the display counts as locked even
// when logind says no. A saver that owns its name without methods is skipped.
const SourceCase kSources[] = {
    {"NothingAnswers", Service::absent, Service::absent, Service::absent, false, false, std::nullopt, "none"},
    {"OnlyTheDisplayWithoutALocker", Service::absent, Service::absent, Service::absent, true, false, false, "none"},
    {"LogindSaysNo", Service::no, Service::absent, Service::absent, true, false, false, "logind"},
    {"LogindSaysYes", Service::yes, Service::absent, Service::absent, true, false, true, "logind"},
    {"LogindSaysYesWithoutADisplay", Service::yes, Service::absent, Service::absent, false, false, true, "logind"},
    // i3lock started without xss-lock never sets the hint.
    {"LogindSaysNoButI3lockIsUp", Service::no, Service::absent, Service::absent, true, true, true, "i3lock"},
    // A screen saver that only blanks is no lock screen where logind says no.
    {"LogindsNoOutweighsTheSaversYes", Service::no, Service::yes, Service::absent, true, false, false, "logind"},
    {"LogindsYesOutweighsTheSaversNo", Service::yes, Service::no, Service::absent, true, false, true, "logind"},
    {"AHintThatIsNotABooleanIsNoAnswer", Service::notBoolean, Service::yes, Service::absent, true, false, true,
     "org.freedesktop.ScreenSaver"},
    {"FreedesktopSaverSaysYes", Service::absent, Service::yes, Service::absent, true, false, true,
     "org.freedesktop.ScreenSaver"},
    {"GnomeSaverSaysNo", Service::absent, Service::absent, Service::no, true, false, false, "org.gnome.ScreenSaver"},
    {"ASaverWithoutMethodsIsPassedOver", Service::absent, Service::withoutMethods, Service::yes, true, false, true,
     "org.gnome.ScreenSaver"},
    {"ASaverWithoutMethodsLeavesTheLockers", Service::absent, Service::withoutMethods, Service::absent, true, true,
     true, "i3lock"},
    {"ASaverWithoutMethodsIsNoAnswer", Service::absent, Service::withoutMethods, Service::absent, false, false,
     std::nullopt, "none"},
};

// Lets gtest print the case's name in failure messages.
void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class LockSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(LockSource, TheFirstSourceThatAnswersAndAnyLockerWindow) {
    const SourceCase& c = GetParam();
    REQUIRE_BUSES();
    if (c.display) REQUIRE_PROGRAM("/usr/bin/Xvfb");
    if (c.i3lock) REQUIRE_PROGRAM("/usr/bin/i3lock");
    PrivateBus system, session;
    ASSERT_FALSE(system.address().empty() || session.address().empty()) << "dbus-daemon did not start";

    std::optional<Logind> logind;
    if (c.logind != Service::absent) {
        logind.emplace(system.address());
        ASSERT_TRUE(logind->serving());
        // A notBoolean logind still serves a hint, but as the string instead of a boolean.
        logind->locked = c.logind == Service::yes;
        logind->hintIsBoolean = c.logind != Service::notBoolean;
    }
    std::optional<ScreenSaver> freedesktop, gnome;
    if (c.freedesktopSaver != Service::absent) {
        freedesktop.emplace(session.address(), "org.freedesktop.ScreenSaver",
                            c.freedesktopSaver != Service::withoutMethods);
        ASSERT_TRUE(freedesktop->serving());
        freedesktop->active = c.freedesktopSaver == Service::yes;
    }
    if (c.gnomeSaver != Service::absent) {
        gnome.emplace(session.address(), "org.gnome.ScreenSaver", c.gnomeSaver != Service::withoutMethods);
        ASSERT_TRUE(gnome->serving());
        gnome->active = c.gnomeSaver == Service::yes;
    }
    std::optional<TestDisplay> display;
    if (c.display) {
        display.emplace();
        ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
    }
    pid_t locker = -1;
    // Only cases with a display start i3lock, so display is always set here.
    if (c.i3lock) locker = startI3lock(display->name());

    // The options are the system bus, the session bus and the display, with kNoDisplay when no X
    // server runs.
    LinuxLockScreenDesktop desktop({system.address(), session.address(), display ? display->name() : kNoDisplay});
    // A locker takes a moment to map its window.
    eventually([&] { return desktop.locked() == c.locked && desktop.lockSource() == c.source; });
    EXPECT_EQ(desktop.locked(), c.locked);
    EXPECT_EQ(desktop.lockSource(), c.source);
    TestProcess::end(locker);
}

INSTANTIATE_TEST_SUITE_P(Sources, LockSource, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The real X11 lockers, each seen while up and not after.

struct Locker {
    const char* name;
    const char* program;
    // Starts the locker on `display`, with `folder` to keep files in.
    std::function<pid_t(const std::string& display, const fs::path& folder)> start;
    // What the desktop says while it is up.
    std::optional<std::string> source;
    // What screenSaverRunning should say while this locker is up.
    bool screenSaver;
};

// xscreensaver refuses to lock for root; it runs as an unprivileged user
// (nobody, when the test runs as root) with a home folder of its own.
pid_t startXscreensaver(const std::string& display, const fs::path& folder, const char* command) {
    std::optional<TestProcess::Identity> user;
    // As root, the daemon runs as nobody. Otherwise it keeps the current user.
    if (::getuid() == 0) user = TestProcess::identityOf("nobody");
    const fs::path home = folder / "home";
    fs::create_directories(home);
    // Gives nobody its home, so xscreensaver can write its files there. The (void)! discards the
    // unused result.
    if (user) (void)!::chown(home.c_str(), user->uid, user->gid);
    TestProcess::Launch launch;
    launch.arguments = {"/usr/bin/xscreensaver", "-no-splash"};
    launch.environment = {"DISPLAY=" + display, "HOME=" + home.string()};
    launch.user = user;
    launch.folder = home;
    launch.dieWithTest = true;
    const pid_t daemon = TestProcess::launch(launch);
    // The daemon answers commands once its window is up.
    launch.arguments = {"/usr/bin/xscreensaver-command", command};
    // Command runs end on their own and are waited for, so they are not tied to the test.
    launch.dieWithTest = false;
    // Tries up to 50 times, each run allowed 5 s with 100 ms between tries. The daemon is returned
    // even if no command succeeded.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (TestProcess::runToEnd(launch, "", 5s).status == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    return daemon;
}

const Locker kLockers[] = {
    {"i3lock", "/usr/bin/i3lock", [](const std::string& display, const fs::path&) { return startI3lock(display); },
     "i3lock", false},
    {"xsecurelock", "/usr/bin/xsecurelock",
     [](const std::string& display, const fs::path&) {
         TestProcess::Launch launch;
         launch.arguments = {"/usr/bin/xsecurelock"};
         launch.environment = {"DISPLAY=" + display};
         launch.dieWithTest = true;
         return TestProcess::launch(launch);
     },
     "xsecurelock", false},
    // A copy, named slock as the original: Debian's carries file
    // capabilities that a test's bounding set may not allow.
    {"slock", "/usr/bin/slock",
     [](const std::string& display, const fs::path& folder) {
         const fs::path copy = folder / "slock";
         fs::copy_file("/usr/bin/slock", copy, fs::copy_options::overwrite_existing);
         TestProcess::Launch launch;
         launch.arguments = {copy.string()};
         launch.environment = {"DISPLAY=" + display};
         launch.dieWithTest = true;
         return TestProcess::launch(launch);
     },
     "slock", false},
    {"xscreensaver", "/usr/bin/xscreensaver",
     [](const std::string& display, const fs::path& folder) { return startXscreensaver(display, folder, "-lock"); },
     "xscreensaver", true},
    // Blanking without its lock: a screen saver, not a lock screen.
    {"xscreensaverBlanking", "/usr/bin/xscreensaver",
     [](const std::string& display, const fs::path& folder) { return startXscreensaver(display, folder, "-activate"); },
     std::nullopt, true},
};

void PrintTo(const Locker& locker, std::ostream* out) { *out << locker.name; }

class RealLocker : public ::testing::TestWithParam<Locker> {};

TEST_P(RealLocker, IsSeenWhileUpAndNotAfter) {
    const Locker& locker = GetParam();
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    REQUIRE_PROGRAM(locker.program);
    TestDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    // The folder is 0755 so that nobody, when xscreensaver runs as that user, can reach the home
    // inside it.
    char pattern[] = "/tmp/veyra-locker-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    ::chmod(folder.c_str(), 0755);

    // With both buses missing, only what is seen on the X display can answer.
    LinuxLockScreenDesktop desktop({kNoBus, kNoBus, display.name()});
    EXPECT_EQ(desktop.locked(), false);
    EXPECT_FALSE(desktop.screenSaverRunning());

    pid_t process = locker.start(display.name(), folder);
    // A real locker must show as locked under its own source name. A blanking-only saver must show
    // as running while unlocked.
    if (locker.source) {
        EXPECT_TRUE(eventually([&] { return desktop.locked() == true; })) << locker.name << " was not seen";
        EXPECT_EQ(desktop.lockSource(), *locker.source);
    } else {
        EXPECT_TRUE(eventually([&] { return desktop.screenSaverRunning(); })) << "the screen saver was not seen";
        EXPECT_EQ(desktop.locked(), false);
        EXPECT_EQ(desktop.lockSource(), "none");
    }
    EXPECT_EQ(desktop.screenSaverRunning(), locker.screenSaver);

    // Gone, even where it left its state behind (xscreensaver's root
    // property still says LOCK after the daemon died).
    TestProcess::end(process);
    // Waits for both flags to clear after the process ends, because a dead xscreensaver can leave
    // its root property behind.
    EXPECT_TRUE(eventually([&] { return desktop.locked() == false && !desktop.screenSaverRunning(); }))
        << locker.name << " still seen";
    EXPECT_EQ(desktop.lockSource(), "none");
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Lockers, RealLocker, ::testing::ValuesIn(kLockers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hints and wakes, from the services' signals.

struct SignalCase {
    const char* name;
    bool systemBus;
    const char* sender;  // the service that sends it
    const char* path;
    const char* interface;
    const char* member;
    std::function<GVariant*()> parameters;
    // Whether the watchLock callback should fire.
    bool hint;
    // Whether the watchWake callback should fire.
    bool woke;
};

// Lock, Unlock, a LockedHint change and ActiveChanged with either value each count as a lock hint.
// PrepareForSleep(false), waking, is the only wake. PrepareForSleep(true) fires neither callback.
const SignalCase kSignals[] = {
    {"LogindLock", true, "org.freedesktop.login1", kSessionPath, "org.freedesktop.login1.Session", "Lock",
     [] { return static_cast<GVariant*>(nullptr); }, true, false},
    {"LogindUnlock", true, "org.freedesktop.login1", kSessionPath, "org.freedesktop.login1.Session", "Unlock",
     [] { return static_cast<GVariant*>(nullptr); }, true, false},
    {"LockedHintChanged", true, "org.freedesktop.login1", kSessionPath, "org.freedesktop.DBus.Properties",
     "PropertiesChanged",
     [] {
         GVariantBuilder changed;
         g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
         g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(TRUE));
         // The arguments are the interface, the changed LockedHint, and no invalidated names.
         return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
     },
     true, false},
    {"FreedesktopActiveChanged", false, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
     "org.freedesktop.ScreenSaver", "ActiveChanged", [] { return g_variant_new("(b)", TRUE); }, true, false},
    {"GnomeActiveChanged", false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
     "ActiveChanged", [] { return g_variant_new("(b)", FALSE); }, true, false},
    {"WokeFromSleep", true, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
     "PrepareForSleep", [] { return g_variant_new("(b)", FALSE); }, false, true},
    {"GoingToSleepIsNoWake", true, "org.freedesktop.login1", "/org/freedesktop/login1",
     "org.freedesktop.login1.Manager", "PrepareForSleep", [] { return g_variant_new("(b)", TRUE); }, false, false},
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class LockSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(LockSignal, ReachesTheWatcher) {
    const SignalCase& c = GetParam();
    REQUIRE_BUSES();
    PrivateBus system, session;
    ASSERT_FALSE(system.address().empty() || session.address().empty()) << "dbus-daemon did not start";
    std::optional<Logind> logind;
    std::optional<ScreenSaver> saver;
    FakeBusService* sender = nullptr;
    if (c.systemBus) {
        // logind's signals come from the system bus. A screen saver of the case's name sends them
        // on the session bus.
        sender = &logind.emplace(system.address()).service();
    } else {
        sender = &saver.emplace(session.address(), c.sender, true).service();
    }
    ASSERT_TRUE(sender->serving());

    LinuxLockScreenDesktop desktop({system.address(), session.address(), kNoDisplay});
    std::atomic<int> hints = 0, wakes = 0;
    desktop.watchLock([&] { ++hints; });
    desktop.watchWake([&] { ++wakes; });
    // The watcher subscribes from its own thread: signals sent before it
    // listens are lost, so the signal is sent until something arrives or
    // long enough that it would have.
    for (int attempt = 0; attempt < 20 && hints == 0 && wakes == 0; ++attempt) {
        sender->emit(c.path, c.interface, c.member, c.parameters());
        std::this_thread::sleep_for(100ms);
    }
    // Since sending stops at the first arrival of either callback, a case that expects neither
    // sends all 20 times.
    EXPECT_EQ(hints > 0, c.hint);
    EXPECT_EQ(wakes > 0, c.woke);
}

INSTANTIATE_TEST_SUITE_P(Signals, LockSignal, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Keeping the display on, user activity.

bool farEndClosed(int fd) {
    // Waits up to 1 s for the pipe to become readable. A read of 0 bytes is end of file, meaning
    // every write end is closed. Data or a timeout counts as still open.
    pollfd end{fd, POLLIN, 0};
    if (::poll(&end, 1, 1000) != 1) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

TEST(KeepDisplayOn, HoldsALogindInhibitorAndClosesItOnRelease) {
    REQUIRE_BUSES();
    PrivateBus system, session;
    Logind logind(system.address());
    ScreenSaver saver(session.address(), "org.freedesktop.ScreenSaver", true);
    ASSERT_TRUE(logind.serving() && saver.serving());
    LinuxLockScreenDesktop desktop({system.address(), session.address(), kNoDisplay});

    const std::uint32_t held = desktop.keepDisplayOn("Veyra face check after a restart");
    ASSERT_NE(held, 0u);
    const std::vector<std::string> calls = logind.service().calls();
    ASSERT_FALSE(calls.empty());
    // The desktop asks logind for an idle inhibitor in block mode, with the reason it was given.
    EXPECT_EQ(calls.back(), "Inhibit('idle', 'Veyra', 'Veyra face check after a restart', 'block')");
    EXPECT_TRUE(saver.service().calls().empty()) << "logind held it; the screen saver is not asked";
    const int farEnd = logind.inhibitorFarEnd;
    ASSERT_GE(farEnd, 0);
    // A zero timeout with nothing ready means that no end of file has arrived, so the desktop
    // still holds the inhibitor.
    pollfd open{farEnd, POLLIN, 0};
    EXPECT_EQ(::poll(&open, 1, 0), 0) << "the inhibitor is still held";

    desktop.release(held);
    EXPECT_TRUE(farEndClosed(farEnd)) << "release closes the inhibitor";
    desktop.release(held);  // twice is harmless
}

// Without a system bus, logind cannot hold the display, so the desktop has to use the screen
// saver's Inhibit and hand back the cookie.
TEST(KeepDisplayOn, FallsBackToTheScreenSaversInhibit) {
    REQUIRE_BUSES();
    PrivateBus session;
    ScreenSaver saver(session.address(), "org.freedesktop.ScreenSaver", true);
    ASSERT_TRUE(saver.serving());
    LinuxLockScreenDesktop desktop({kNoBus, session.address(), kNoDisplay});

    const std::uint32_t held = desktop.keepDisplayOn("Veyra face check after a restart");
    ASSERT_NE(held, 0u);
    desktop.release(held);
    EXPECT_EQ(saver.service().calls(),
              (std::vector<std::string>{"Inhibit('Veyra', 'Veyra face check after a restart')", "UnInhibit(7,)"}));
}

TEST(KeepDisplayOn, NothingToHoldItIsZero) {
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    // Xvfb has no DPMS, so the display itself cannot be held either.
    TestDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    LinuxLockScreenDesktop desktop({kNoBus, kNoBus, display.name()});
    EXPECT_EQ(desktop.keepDisplayOn("why"), 0u);
    EXPECT_FALSE(desktop.displayAsleep()) << "unknown counts as awake";
}

// The X server's own screen saver, as the MIT-SCREEN-SAVER extension tells.
std::optional<bool> saverOn(xcb_connection_t* connection, xcb_window_t root) {
    // Asks the X server directly, independent of the desktop under test.
    xcb_screensaver_query_info_reply_t* info =
        xcb_screensaver_query_info_reply(connection, xcb_screensaver_query_info(connection, root), nullptr);
    // A failed query gives no answer. A reply is freed with std::free, as xcb requires.
    if (!info) return std::nullopt;
    const bool on = info->state == XCB_SCREENSAVER_STATE_ON;
    std::free(info);
    return on;
}

TEST(UserActivity, WakesABlankedDisplayAndTellsTheScreenSaver) {
    REQUIRE_BUSES();
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    TestDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    PrivateBus session;
    ScreenSaver saver(session.address(), "org.freedesktop.ScreenSaver", true);
    ASSERT_TRUE(saver.serving());

    xcb_connection_t* connection = xcb_connect(display.name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // Forces the Xvfb screen blank. The assertion that follows checks this precondition.
    xcb_force_screen_saver(connection, XCB_SCREEN_SAVER_ACTIVE);
    ASSERT_EQ(saverOn(connection, root), true) << "the display did not blank";

    LinuxLockScreenDesktop desktop({kNoBus, session.address(), display.name()});
    desktop.declareUserActivity("Veyra face check after a restart");
    EXPECT_EQ(saverOn(connection, root), false) << "the display is still blank";
    // The screen saver service must get exactly one SimulateUserActivity call alongside the X
    // wake.
    EXPECT_EQ(saver.service().calls(), std::vector<std::string>{"SimulateUserActivity()"});
    xcb_disconnect(connection);
}

// ---------------------------------------------------------------------------
// A locker Veyra cannot type into.

TEST(UnsupportedLocker, LightLockerOfThisDisplayIsNamed) {
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    // A second display tells a light-locker running on another display apart from one on this
    // display.
    TestDisplay display, other;
    ASSERT_FALSE(display.name().empty() || other.name().empty()) << "Xvfb did not start";
    char pattern[] = "/tmp/veyra-light-locker-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    // A process of that name is what the desktop looks for; sleep stands in
    // for light-locker, which needs a display manager to run at all.
    const fs::path program = folder / "light-locker";
    // A copy of sleep named light-locker. /proc/<pid>/comm takes its name from this file.
    fs::copy_file("/bin/sleep", program);

    struct Case {
        const char* name;
        std::string itsDisplay;
        std::optional<std::string> expected;
    };
    // A DISPLAY with a screen suffix must still match this display's name.
    const Case cases[] = {
        {"on this display", display.name(), "light-locker"},
        {"on this display, named with its screen", display.name() + ".0", "light-locker"},
        {"on another display", other.name(), std::nullopt},
    };
    for (const Case& c : cases) {
        TestProcess::Launch launch;
        // The 60 s sleep keeps the process alive through the check; end stops it early.
        launch.arguments = {program.string(), "60"};
        launch.environment = {"DISPLAY=" + c.itsDisplay};
        launch.dieWithTest = true;
        pid_t process = TestProcess::launch(launch);
        // Its name is set once it runs the program.
        eventually(
            [&] { return TestProcess::firstLine("/proc/" + std::to_string(process) + "/comm") == "light-locker"; });
        // A new desktop for each case, so nothing one case saw carries over.
        LinuxLockScreenDesktop desktop({kNoBus, kNoBus, display.name()});
        EXPECT_EQ(desktop.unsupportedLocker(), c.expected) << c.name;
        TestProcess::end(process);
    }
    LinuxLockScreenDesktop desktop({kNoBus, kNoBus, display.name()});
    EXPECT_EQ(desktop.unsupportedLocker(), std::nullopt) << "none running";
    fs::remove_all(folder);
}

// ---------------------------------------------------------------------------
// Services that go away.

TEST(GoneAway, ADisplayThatVanishesIsNoAnswerAndNoExit) {
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    // Held in an optional so that reset() can stop the X server partway through the test.
    std::optional<TestDisplay> display(std::in_place);
    ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
    LinuxLockScreenDesktop desktop({kNoBus, kNoBus, display->name()});
    ASSERT_EQ(desktop.locked(), false);
    ASSERT_TRUE(desktop.canType());
    desktop.typeCharacter("ä");  // leaves a borrowed key behind

    // Stops the X server while the desktop still holds its connection.
    display.reset();
    // Every call after the server died: each answers, none ends the process
    // (through Xlib's default handler, which exits, or a broken pipe).
    EXPECT_EQ(desktop.locked(), std::nullopt);
    EXPECT_EQ(desktop.lockSource(), "none");
    EXPECT_FALSE(desktop.screenSaverRunning());
    EXPECT_FALSE(desktop.displayAsleep());
    EXPECT_FALSE(desktop.canType());
    desktop.pressShift();
    desktop.typeCharacter("€");
    desktop.pressReturn();
    desktop.declareUserActivity("why");
    EXPECT_EQ(desktop.keepDisplayOn("why"), 0u);
}

TEST(GoneAway, ASessionBusThatComesBackIsAskedAgain) {
    REQUIRE_BUSES();
    char pattern[] = "/tmp/veyra-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The same socket path is used for all three daemons, so the session bus address the desktop
    // holds stays valid across restarts.
    const std::string socket = std::string(pattern) + "/bus";
    std::optional<bool> before, during, after;
    std::string address;
    {
        // This first daemon exists only to learn the address; it goes away at the end of the
        // block.
        PrivateBus session(socket);
        ASSERT_FALSE(session.address().empty()) << "dbus-daemon did not start";
        address = session.address();
    }
    {
        // The desktop is built while no daemon listens at the address.
        LinuxLockScreenDesktop desktop({kNoBus, address, kNoDisplay});
        {
            PrivateBus session(socket);
            ScreenSaver saver(session.address(), "org.freedesktop.ScreenSaver", true);
            saver.active = true;
            before = desktop.locked();
        }
        // The daemon and saver are gone and there is no display, so no source answers.
        during = desktop.locked();
        // A new daemon on the same socket, so the address the desktop holds reaches it again.
        PrivateBus session(socket);
        ScreenSaver saver(session.address(), "org.freedesktop.ScreenSaver", true);
        saver.active = true;
        after = desktop.locked();
    }
    EXPECT_EQ(before, true);
    EXPECT_EQ(during, std::nullopt);
    EXPECT_EQ(after, true) << "the bus was not asked again";
    fs::remove_all(pattern);
}

}  // namespace
