// The lock screen unlocked with a face, all of it real: a throwaway user
// whose password is not plain ASCII, a real logind (elogind on a private
// system bus) with a real session on an Xvfb display, real lockers (xss-lock
// with i3lock, xsecurelock), the user's own keyring holding the saved
// password, and Veyra running as that user with faces enrolled from photos
// and a clip played as its camera. Needs root; puts the machine back as it
// was on every way out, and repairs what a killed run left behind at the
// start of the next one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/restart/RestartUnlock.h"
#include "tests/lockscreen-e2e/X11Screen.h"
#include "tests/support/DesktopUser.h"
#include "tests/support/PrivateLogind.h"
#include "tests/support/ProcessLaunch.h"
#include "tests/support/SharedFaces.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestProcess::Identity;
using TestProcess::Launch;
using TestProcess::Outcome;

namespace {

constexpr const char* kUser = "veyra-lock-e2e";
// Characters outside ASCII, and one outside Latin-1: typed as keysyms, never
// through a keyboard layout.
constexpr const char* kPassword = "Pässwörd-€1";
const fs::path kState = "/var/tmp/veyra-lockscreen-e2e-test";
const fs::path kBin = VEYRA_TEST_BIN;
const fs::path kResources = VEYRA_TEST_RESOURCES;
const fs::path kSavePassword = VEYRA_SAVE_PASSWORD;
const fs::path kScreenshots = VEYRA_SCREENSHOTS;
const fs::path kMarker = RestartUnlock::faceCheckMarker;
const fs::path kRestartSocket = RestartUnlock::socketPath;
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

const std::vector<fs::path> kTools = {"/usr/bin/Xvfb",
                                      "/usr/bin/xss-lock",
                                      "/usr/bin/i3lock",
                                      "/usr/bin/xsecurelock",
                                      "/usr/bin/xdotool",
                                      "/usr/bin/dbus-daemon",
                                      "/usr/bin/gnome-keyring-daemon",
                                      "/usr/bin/ffmpeg",
                                      "/usr/bin/xmodmap"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

// The marks of a "face verified" line: "first frame 0.12 s, face 0.2 s, ...".
std::map<std::string, double> marksOf(const std::string& line) {
    std::map<std::string, double> marks;
    static const std::regex mark(R"(([a-z][a-z ]*?) ([0-9]+\.[0-9]+) s)");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), mark); it != std::sregex_iterator(); ++it)
        marks[(*it)[1]] = std::stod((*it)[2]);
    return marks;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Opens of one file, as they happen: the replayed camera opens its clip
// when a scan starts.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& file) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // The time of the first open from now on, waiting up to `limit`.
    std::optional<Clock::time_point> next(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1) {
                const auto at = Clock::now();
                drain();
                return at;
            }
        }
        return std::nullopt;
    }
    // Forgets the opens so far; true when there were any.
    bool drain() {
        bool any = false;
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

private:
    int fd_ = -1;
};

// Stands where the restart helper listens: takes each request to its end,
// answers "OK" and keeps what was asked.
class RestartListener {
public:
    explicit RestartListener(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        ::chmod(path.c_str(), 0666);
        thread_ = std::thread([this] { serve(); });
    }
    ~RestartListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
            fs::remove(path_);
        }
    }
    RestartListener(const RestartListener&) = delete;
    RestartListener& operator=(const RestartListener&) = delete;

    bool listening() const { return fd_ >= 0; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[256];
            pollfd readable{client, POLLIN, 0};
            while (::poll(&readable, 1, 2000) == 1) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)!::write(client, "OK\n", 3);
            ::close(client);
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
    }

    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// What one suite run set up, shared by every case.
struct Machine : DesktopUser {
    using DesktopUser::DesktopUser;
    pid_t xssLock = -1;
    fs::path stillOwner;
    std::string keymap;
};

Machine* machine = nullptr;
std::string skipWhy, failWhy;

// What the suite changes beyond the user's desktop, put back from what it
// wrote down first. Safe to run at any point, any number of times.
void restoreRestartFiles() {
    if (fs::exists(kState / "made-marker")) fs::remove(kMarker);
    if (fs::exists(kState / "made-socket")) fs::remove(kRestartSocket);
}

}  // namespace

class LockScreenWithAFace : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        const DesktopUser::Options options{.name = kUser,
                                           .password = kPassword,
                                           .groups = {},
                                           .state = kState,
                                           .bin = kBin,
                                           .savePassword = kSavePassword,
                                           .alsoRestore = restoreRestartFiles};
        if (!DesktopUser::suitable("adds a user and runs a logind", options, kTools, {{kResources, false}}, skipWhy,
                                   failWhy))
            return;
        machine = new Machine(options);
        if (std::string why = machine->prepare(); !why.empty()) {
            failWhy = why;
            return;
        }
        if (std::string why = setUpMachine(); !why.empty()) failWhy = why;
    }

    static void TearDownTestSuite() {
        if (!machine) return;
        TestProcess::end(machine->xssLock);
        delete machine;
        machine = nullptr;
    }

    void SetUp() override {
        if (!failWhy.empty()) FAIL() << failWhy;
        if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;
        m = machine;
        // Each case starts with the right password saved and no pause.
        ASSERT_EQ(savePassword(kPassword), "");
        if (m->keymap.empty()) m->keymap = keymap();
    }

    // Puts the suite's keyboard map back; the keycodes that differed, as
    // "now (was before)".
    std::string restoreKeymap() {
        std::istringstream was(m->keymap), now(keymap());
        std::string a, b, changed;
        Launch run;
        run.arguments = {"/usr/bin/xmodmap", "-display", m->display};
        run.environment = {kPath};
        while (std::getline(was, a) && std::getline(now, b))
            if (a != b) {
                changed += "  " + b + " (was " + a + ")\n";
                run.arguments.insert(run.arguments.end(), {"-e", a});
            }
        if (!changed.empty()) TestProcess::runToEnd(run);
        return changed;
    }

    std::string keymap() const {
        Launch run;
        run.arguments = {"/usr/bin/xmodmap", "-display", m->display, "-pke"};
        run.environment = {kPath};
        // Trailing empty columns say nothing about a key.
        std::string lines;
        std::istringstream all(TestProcess::runToEnd(run).output);
        for (std::string line; std::getline(all, line);) {
            while (line.size() > 9 && line.ends_with(" NoSymbol")) line.resize(line.size() - 9);
            lines += line + "\n";
        }
        return lines;
    }

    void TearDown() override {
        stopVeyra();
        if (xsecurelock > 0) TestProcess::end(xsecurelock);
        // Whatever a case left locked is unlocked for the next one.
        if (m && m->xssLock > 0)
            for (const pid_t locker : TestProcess::childrenNamed(m->xssLock, "i3lock")) ::kill(locker, SIGTERM);
        if (m) waitUntil([&] { return m->logind->lockedHint(m->session->id) == false; }, 5s);
    }

public:
    // ---- the machine, once per suite ----

    static std::string setUpMachine() {
        Machine& s = *machine;
        // The owner holding still with open eyes: recognised, never a blink.
        s.stillOwner = s.home / "still-owner";
        if (const Outcome still = asUser({"/usr/bin/ffmpeg", "-loglevel", "error", "-i", s.ownerClip.string(),
                                          "-frames:v", "1", (s.home / "still.png").string()});
            still.status != 0)
            return "ffmpeg: " + still.output;
        fs::create_directories(s.stillOwner);
        for (int i = 0; i < 600; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%04d.png", i);
            fs::create_symlink(s.home / "still.png", s.stillOwner / name);
        }
        ::chown(s.stillOwner.c_str(), s.user->uid, s.user->gid);

        if (std::string why = s.startDesktop(); !why.empty()) return why;

        // xss-lock runs i3lock when logind asks the session to lock.
        s.xssLock = TestProcess::launch(s.inSession({"/usr/bin/xss-lock", "--", "/usr/bin/i3lock", "-n"}));
        // It listens once it has registered with logind.
        std::this_thread::sleep_for(500ms);
        if (TestProcess::ended(s.xssLock)) {
            s.xssLock = -1;
            return "xss-lock ended at start";
        }
        return "";
    }

    static std::string savePassword(const std::string& password) { return machine->savePassword(password); }
    static bool savedPasswordIs(const std::string& password) { return machine->savedPasswordIs(password); }
    static std::vector<std::string> sessionEnvironment() { return machine->sessionEnvironment(); }
    static Outcome asUser(std::vector<std::string> arguments) { return machine->asUser(std::move(arguments)); }

    // ---- Veyra ----

    enum class Lockers { logind, x11Only };

    // Veyra's application as the user's desktop session starts it, with
    // `camera` as its camera. Inside the logind session, or (x11Only) with
    // no system bus at all, outside any session. Waits until it started.
    void startVeyra(const fs::path& camera, Lockers lockers) {
        stopVeyra();
        std::vector<std::string> environment = sessionEnvironment();
        if (lockers == Lockers::x11Only) {
            environment.back() = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (kState / "no-system-bus").string();
            std::erase_if(environment, [](const std::string& e) { return e.starts_with("XDG_SESSION_ID="); });
        }
        environment.push_back("VEYRA_CAMERA=" + camera.string());
        std::string why;
        app = m->startVeyra(std::move(environment), lockers == Lockers::logind, why);
        ASSERT_GT(app, 0) << why;
        // The unlocker reads the lock state once at its start.
        std::this_thread::sleep_for(300ms);
    }

    void stopVeyra() {
        if (app <= 0) return;
        const std::string wrong = m->stopVeyra(app);
        EXPECT_EQ(wrong, "");
        // Keycodes borrowed for typing belong to the user's keyboard.
        const std::string left = restoreKeymap();
        EXPECT_EQ(left, "") << "Veyra ended leaving keycodes it borrowed in the keyboard map:\n" << left;
    }

    bool veyraRuns() { return app > 0 && !TestProcess::ended(app); }

    std::size_t logSize() const { return m->logSize(); }
    std::string logSince(std::size_t from) const { return m->logSince(from); }
    // The log line holding `text`, once it was written.
    std::optional<std::string> awaitLog(std::size_t from, const std::string& text, Clock::duration limit = 10s) const {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const std::string lines = logSince(from);
            const std::size_t at = lines.find(text);
            if (at != std::string::npos) {
                const std::size_t start = lines.rfind('\n', at);
                const std::size_t end = lines.find('\n', at);
                return lines.substr(start == std::string::npos ? 0 : start + 1,
                                    end == std::string::npos ? std::string::npos : end - start - 1);
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    template <typename Condition>
    static bool waitUntil(Condition condition, Clock::duration limit, Clock::duration step = 5ms) {
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(step);
        }
        return true;
    }

    // ---- lockers ----

    std::vector<pid_t> i3locks() const { return TestProcess::childrenNamed(m->xssLock, "i3lock"); }
    std::optional<bool> lockedHint() const { return m->logind->lockedHint(m->session->id); }

    // The session locked as a desktop locks it: logind asks, xss-lock
    // starts i3lock and sets LockedHint. The time it was asked.
    Clock::time_point lockSession() {
        const auto asked = Clock::now();
        const Outcome locked = m->logind->loginctl({"lock-session", m->session->id});
        EXPECT_EQ(locked.status, 0) << locked.output;
        EXPECT_TRUE(waitUntil([&] { return !i3locks().empty() && lockedHint() == true; }, 10s))
            << "i3lock did not come up";
        return asked;
    }

    // xsecurelock on its own, as the user: no logind knows of it.
    void startXsecurelock() {
        Launch lock;
        lock.arguments = {"/usr/bin/xsecurelock"};
        lock.environment = sessionEnvironment();
        lock.user = m->user;
        lock.folder = m->home;
        xsecurelock = TestProcess::launch(lock);
        ASSERT_GT(xsecurelock, 0);
        ASSERT_TRUE(waitUntil([&] { return windowOfClass("xsecurelock"); }, 10s)) << "xsecurelock did not come up";
    }

    bool lockerUp(Lockers lockers) {
        if (lockers == Lockers::logind) return !i3locks().empty();
        return xsecurelock > 0 && !TestProcess::ended(xsecurelock);
    }

    // Until the locker is gone (and, for logind, LockedHint is back to
    // false): the times each was seen.
    struct Unlock {
        std::optional<Clock::time_point> lockerGone, hintCleared;
    };
    Unlock awaitUnlock(Lockers lockers, Clock::duration limit) {
        Unlock seen;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (!seen.lockerGone && !lockerUp(lockers)) seen.lockerGone = Clock::now();
            if (lockers == Lockers::logind && !seen.hintCleared && lockedHint() == false)
                seen.hintCleared = Clock::now();
            if (seen.lockerGone && (lockers == Lockers::x11Only || seen.hintCleared)) break;
            std::this_thread::sleep_for(2ms);
        }
        if (lockers == Lockers::x11Only && seen.lockerGone) xsecurelock = -1;
        return seen;
    }

    void lock(Lockers lockers) {
        if (lockers == Lockers::logind)
            lockSession();
        else
            startXsecurelock();
    }

    // Characters of the password that the keyboard map lacks get spare
    // keycodes of their own first, as a layout that has them would: xdotool
    // would otherwise remap one keycode per character and put it back at
    // once, and a locker that reads the map late (a loaded machine) takes
    // another character. The keycodes it took, to be cleared again.
    std::vector<std::string> mapKeysFor(const std::string& password) {
        static const std::vector<std::pair<std::string, std::string>> keysyms = {
            {"\u00e4", "adiaeresis"}, {"\u00f6", "odiaeresis"}, {"\u00fc", "udiaeresis"}, {"\u20ac", "EuroSign"}};
        const std::string map = keymap();
        std::vector<std::string> spare;
        std::istringstream lines(map);
        for (std::string line; std::getline(lines, line);)
            if (line.ends_with(" =")) spare.push_back(line.substr(0, line.size() - 2));
        Launch run;
        run.arguments = {"/usr/bin/xmodmap", "-display", m->display};
        run.environment = {kPath};
        std::vector<std::string> taken;
        for (const auto& [character, name] : keysyms)
            if (password.find(character) != std::string::npos && map.find(" " + name + " ") == std::string::npos &&
                map.find(" " + name + "\n") == std::string::npos && !spare.empty()) {
                taken.push_back(spare.back());
                spare.pop_back();
                run.arguments.insert(run.arguments.end(), {"-e", taken.back() + " = " + name});
            }
        if (!taken.empty()) {
            const Outcome mapped = TestProcess::runToEnd(run);
            EXPECT_EQ(mapped.status, 0) << mapped.output;
        }
        return taken;
    }

    void clearKeys(const std::vector<std::string>& keycodes) {
        if (keycodes.empty()) return;
        Launch run;
        run.arguments = {"/usr/bin/xmodmap", "-display", m->display};
        run.environment = {kPath};
        for (const std::string& keycode : keycodes) run.arguments.insert(run.arguments.end(), {"-e", keycode + " ="});
        TestProcess::runToEnd(run);
    }

    // The password typed by hand at the locker, through XTest.
    void typeByHand(const std::string& password) {
        const std::string display = "DISPLAY=" + m->display;
        auto xdotool = [&](std::vector<std::string> arguments) {
            Launch run;
            run.arguments = {"/usr/bin/xdotool"};
            run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
            run.environment = {kPath, "LANG=C.UTF-8", display};
            const Outcome typed = TestProcess::runToEnd(run);
            EXPECT_EQ(typed.status, 0) << typed.output;
        };
        // xsecurelock drops the key that wakes it.
        xdotool({"key", "shift"});
        std::this_thread::sleep_for(300ms);
        xdotool({"type", "--delay", "30", "--", password});
        xdotool({"key", "Return"});
    }

    void unlockByHand(Lockers lockers) {
        const std::vector<std::string> keys = mapKeysFor(kPassword);
        typeByHand(kPassword);
        const Unlock unlocked = awaitUnlock(lockers, 15s);
        clearKeys(keys);
        EXPECT_TRUE(unlocked.lockerGone) << "the locker did not take the real password";
        if (lockers == Lockers::logind) {
            EXPECT_TRUE(unlocked.hintCleared) << "LockedHint stayed true";
        }
    }

    bool windowOfClass(const std::string& name) const { return X11Screen::showsWindowOfClass(m->display, name); }

    // The whole screen as it is now, into the build folder.
    void screenshot(const std::string& name) const {
        const fs::path file = kScreenshots / (name + ".png");
        EXPECT_TRUE(X11Screen::screenshot(m->display, file));
        std::printf("[ picture  ] %s\n", file.c_str());
    }

    // ---- the restart check ----

    // "passwordRejected" in the user's settings.
    bool passwordRejected() const {
        const std::string settings = TestProcess::read(m->home / ".config/veyra/settings.json");
        return std::regex_search(settings, std::regex(R"("passwordRejected"\s*:\s*true)"));
    }

    Machine* m = nullptr;
    pid_t app = -1;
    pid_t xsecurelock = -1;
};

// The harness itself, before Veyra is in it: both lockers take the user's
// password typed through XTest, and logind follows xss-lock's locker.
TEST_F(LockScreenWithAFace, TheLockersTakeThePasswordTypedThroughXTest) {
    for (const Lockers lockers : {Lockers::logind, Lockers::x11Only}) {
        SCOPED_TRACE(lockers == Lockers::logind ? "xss-lock with i3lock" : "xsecurelock");
        lock(lockers);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(lockerUp(lockers));
        if (lockers == Lockers::logind) {
            EXPECT_EQ(lockedHint(), true);
        }
        std::this_thread::sleep_for(500ms);
        unlockByHand(lockers);
    }
}

// The owner in front of the camera: the saved password is typed into the
// lock screen, which goes away. Five rounds each, for the figures.
TEST_F(LockScreenWithAFace, TheOwnersFaceUnlocksTheScreen) {
    for (const Lockers lockers : {Lockers::logind, Lockers::x11Only}) {
        const std::string name = lockers == Lockers::logind ? "xss-lock with i3lock" : "xsecurelock, no logind";
        SCOPED_TRACE(name);
        startVeyra(m->ownerClip, lockers);
        if (HasFatalFailure()) return;
        OpenWatch camera(m->ownerClip);
        for (int round = 1; round <= 5; ++round) {
            SCOPED_TRACE(round);
            const std::size_t from = logSize();
            camera.drain();
            // A borrowed keycode marks a character on its way.
            std::mutex changesLock;
            std::vector<Clock::time_point> changes;
            X11Screen::KeyRecorder keys(m->display, [&] {
                std::lock_guard hold(changesLock);
                changes.push_back(Clock::now());
            });
            const auto asked = Clock::now();
            lock(lockers);
            if (HasFatalFailure()) return;
            const auto locked = Clock::now();
            const std::optional<Clock::time_point> opened = camera.next(5s);
            const Unlock unlocked = awaitUnlock(lockers, 30s);
            ASSERT_TRUE(unlocked.lockerGone) << "still locked:\n" << logSince(from);
            if (lockers == Lockers::logind) {
                EXPECT_TRUE(unlocked.hintCleared);
            }

            const std::optional<std::string> verified = awaitLog(from, "lock screen: face verified. ");
            ASSERT_TRUE(verified) << logSince(from);
            const std::map<std::string, double> marks = marksOf(*verified);
            for (const char* mark : {"first frame", "face", "recognized", "blink", "typed", "unlocked"})
                EXPECT_TRUE(marks.count(mark)) << "no mark " << mark << " in " << *verified;
            EXPECT_TRUE(awaitLog(from, "posted VeyraUnlockedByFace")) << logSince(from);
            EXPECT_TRUE(std::regex_search(logSince(from),
                                          std::regex(R"(lock screen: locked\. enabled true, password saved, )"
                                                     R"(rejected false, faces [1-9][0-9]*, accessibility true, )"
                                                     R"(camera [0-9]+)")))
                << logSince(from);
            EXPECT_EQ(logSince(from).find("VeyraNeedsSetup"), std::string::npos) << logSince(from);

            if (marks.count("blink") && marks.count("typed") && marks.count("unlocked") && marks.count("first frame")) {
                const double blink = marks.at("blink"), typed = marks.at("typed"), done = marks.at("unlocked");
                // The run's "unlocked" mark is when it saw the flag clear, as
                // this test did: the locker's exit sits that much earlier.
                const Clock::time_point flagSeen =
                    lockers == Lockers::logind && unlocked.hintCleared ? *unlocked.hintCleared : *unlocked.lockerGone;
                const double blinkToExit = (done - blink) - seconds(flagSeen - *unlocked.lockerGone);
                const Clock::time_point blinkSeen =
                    flagSeen - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(done - blink));
                // The first change after the blink; the ones before it put
                // back what the previous round borrowed.
                std::string toFirstKey = "-";
                {
                    std::lock_guard hold(changesLock);
                    for (const Clock::time_point change : changes)
                        if (change > blinkSeen - 50ms) {
                            toFirstKey = std::to_string(seconds(change - blinkSeen));
                            break;
                        }
                }
                std::printf(
                    "[ speed    ] %s, round %d: blink to locker exit %.3f s (blink to first key %s s, blink to "
                    "typed %.3f s, typed to unlock seen %.3f s); lock to the first frame: locker up %.3f s after "
                    "the lock, camera opened %s s after the lock, first frame %.3f s into the run\n",
                    name.c_str(), round, blinkToExit, toFirstKey.c_str(), typed - blink, done - typed,
                    seconds(locked - asked), opened ? std::to_string(seconds(*opened - asked)).c_str() : "-",
                    marks.at("first frame"));
            }
            // The next lock only after this run has ended.
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_TRUE(veyraRuns());
        stopVeyra();
    }
}

// A keyboard layout that has the password's letters on keys of its own
// (as a German one has ä and ö): Veyra still types each character as
// itself. The map keeps its width, as a layout switch keeps it.
TEST_F(LockScreenWithAFace, TheOwnersFaceUnlocksWhateverTheKeyboardLayout) {
    Launch layout;
    layout.arguments = {"/usr/bin/xmodmap",
                        "-display",
                        m->display,
                        "-e",
                        "keycode 47 = odiaeresis Odiaeresis",
                        "-e",
                        "keycode 48 = adiaeresis Adiaeresis",
                        "-e",
                        "keycode 49 = EuroSign EuroSign"};
    layout.environment = {kPath};
    ASSERT_EQ(TestProcess::runToEnd(layout).status, 0);
    startVeyra(m->ownerClip, Lockers::logind);
    if (HasFatalFailure()) return;
    const std::size_t from = logSize();
    lockSession();
    EXPECT_TRUE(awaitUnlock(Lockers::logind, 30s).lockerGone) << logSince(from);
    EXPECT_TRUE(awaitLog(from, "posted VeyraUnlockedByFace")) << logSince(from);
    // Whatever Veyra borrowed it puts back a moment after typing; then the
    // layout goes.
    std::this_thread::sleep_for(1500ms);
    restoreKeymap();
}

// Someone else in front of the camera: nothing is typed, the screen stays
// locked with the badge over it, until the user types the password.
TEST_F(LockScreenWithAFace, AStrangerLeavesTheScreenLocked) {
    for (const Lockers lockers : {Lockers::logind, Lockers::x11Only}) {
        const std::string name = lockers == Lockers::logind ? "i3lock" : "xsecurelock";
        SCOPED_TRACE(name);
        startVeyra(m->strangerClip, lockers);
        if (HasFatalFailure()) return;
        const std::size_t from = logSize();
        lock(lockers);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(awaitLog(from, "lock screen: locked. ", 5s)) << logSince(from);
        // The badge over the locker while the check runs.
        std::this_thread::sleep_for(1500ms);
        screenshot("lockscreen-" + name);
        std::this_thread::sleep_for(6s);
        EXPECT_TRUE(lockerUp(lockers));
        if (lockers == Lockers::logind) {
            EXPECT_EQ(lockedHint(), true);
        }
        const std::string during = logSince(from);
        EXPECT_EQ(during.find("face verified"), std::string::npos) << during;
        EXPECT_EQ(during.find("the Mac did not unlock"), std::string::npos) << during;

        unlockByHand(lockers);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(logSince(from).find("VeyraUnlockedByFace"), std::string::npos) << logSince(from);
        EXPECT_EQ(logSince(from).find("VeyraNeedsSetup"), std::string::npos) << logSince(from);
        EXPECT_TRUE(veyraRuns());
        stopVeyra();
    }
}

// A saved password the lock screen refuses: typed once, then lock-screen
// unlock pauses, the next lock does not scan, and each unlock by hand asks
// for the setup until a password is saved again.
TEST_F(LockScreenWithAFace, ARefusedPasswordPausesUntilOneIsSavedAgain) {
    ASSERT_EQ(savePassword("Wrong-Pässwörd-€2"), "");
    EXPECT_TRUE(savedPasswordIs("Wrong-Pässwörd-€2"));
    startVeyra(m->ownerClip, Lockers::logind);
    if (HasFatalFailure()) return;
    std::size_t from = logSize();
    lockSession();
    ASSERT_TRUE(awaitLog(from,
                         "lock screen: the Mac did not unlock after typing the password. Lock screen unlock is "
                         "paused.",
                         30s))
        << logSince(from);
    EXPECT_TRUE(passwordRejected());
    EXPECT_FALSE(i3locks().empty()) << "the wrong password unlocked";
    EXPECT_EQ(logSince(from).find("VeyraUnlockedByFace"), std::string::npos) << logSince(from);
    // i3lock takes keys again once it has refused the typed password.
    std::this_thread::sleep_for(2500ms);
    unlockByHand(Lockers::logind);
    EXPECT_TRUE(awaitLog(from, "posted VeyraNeedsSetup")) << logSince(from);

    // Paused: the next lock leaves the camera off, so no check ends when
    // the user unlocks.
    from = logSize();
    lockSession();
    EXPECT_TRUE(awaitLog(from, "rejected true", 5s)) << logSince(from);
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(i3locks().empty());
    unlockByHand(Lockers::logind);
    EXPECT_TRUE(awaitLog(from, "posted VeyraNeedsSetup")) << logSince(from);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logSince(from).find("check "), std::string::npos) << logSince(from);
    EXPECT_EQ(logSince(from).find("face verified"), std::string::npos) << logSince(from);

    // Saving the right password again lifts the pause.
    ASSERT_EQ(savePassword(kPassword), "");
    EXPECT_TRUE(savedPasswordIs(kPassword));
    EXPECT_FALSE(passwordRejected());
    from = logSize();
    lockSession();
    EXPECT_TRUE(awaitUnlock(Lockers::logind, 30s).lockerGone) << logSince(from);
    EXPECT_TRUE(awaitLog(from, "posted VeyraUnlockedByFace")) << logSince(from);
}

// The user types the password while Veyra watches a face that never blinks:
// no unlock by face is claimed, and the face in view joins the owner's
// faces.
TEST_F(LockScreenWithAFace, UnlockingByHandDuringAScanConfirmsTheFaceInView) {
    startVeyra(m->stillOwner, Lockers::logind);
    if (HasFatalFailure()) return;
    const std::size_t from = logSize();
    lockSession();
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(i3locks().empty()) << logSince(from);
    unlockByHand(Lockers::logind);
    EXPECT_TRUE(awaitLog(from, "you unlocked another way: added the face in view to your faces")) << logSince(from);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logSince(from).find("VeyraUnlockedByFace"), std::string::npos) << logSince(from);
    EXPECT_EQ(logSince(from).find("face verified"), std::string::npos) << logSince(from);
}

// Started behind a lock screen (after a restart, say), Veyra scans at once.
TEST_F(LockScreenWithAFace, StartedBehindTheLockScreenItScansAtOnce) {
    lockSession();
    const std::size_t from = logSize();
    startVeyra(m->ownerClip, Lockers::logind);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(awaitUnlock(Lockers::logind, 30s).lockerGone) << logSince(from);
    EXPECT_TRUE(awaitLog(from, "lock screen: face verified. ")) << logSince(from);
    EXPECT_TRUE(awaitLog(from, "posted VeyraUnlockedByFace")) << logSince(from);
}

// Locked and unlocked several times in quick succession, then left locked:
// one run unlocks, once; every older run ended.
TEST_F(LockScreenWithAFace, QuickLocksAndUnlocksLeaveOneRun) {
    startVeyra(m->ownerClip, Lockers::logind);
    if (HasFatalFailure()) return;
    const std::size_t from = logSize();
    for (int i = 0; i < 3; ++i) {
        lockSession();
        std::this_thread::sleep_for(300ms);
        // Gone as if unlocked: xss-lock clears LockedHint.
        for (const pid_t locker : i3locks()) ::kill(locker, SIGTERM);
        ASSERT_TRUE(waitUntil([&] { return lockedHint() == false; }, 5s));
        std::this_thread::sleep_for(100ms);
    }
    lockSession();
    EXPECT_TRUE(awaitUnlock(Lockers::logind, 30s).lockerGone) << logSince(from);
    ASSERT_TRUE(awaitLog(from, "posted VeyraUnlockedByFace")) << logSince(from);
    std::this_thread::sleep_for(1s);
    const std::string lines = logSince(from);
    EXPECT_EQ(count(lines, "lock screen: face verified. "), 1u) << lines;
    EXPECT_EQ(count(lines, "posted VeyraUnlockedByFace"), 1u) << lines;
    // Every check that began ended its scan, except the one that unlocked. A
    // run overtaken by the next lock before its check began ends quietly, so
    // the "locked." lines may outnumber the checks.
    const std::size_t checks = count(lines, "check failed: ") + count(lines, "check passed: ");
    EXPECT_EQ(checks, count(lines, "lock screen: scan ended. ") + 1) << lines;
    EXPECT_GE(count(lines, "lock screen: locked. "), checks) << lines;
}

// The lock screen goes away while Veyra types the password: typing stops
// at once, and not one key reaches the window behind the locker.
TEST_F(LockScreenWithAFace, TypingStopsWhenTheLockScreenGoesAwayMidway) {
    struct Fault {
        const char* name;
        void (*inject)(LockScreenWithAFace&);
        // The locker is still up, so the rest of the password belongs in it.
        bool lockerStays;
    };
    const std::vector<Fault> faults = {
        {"the locker ends",
         [](LockScreenWithAFace& t) {
             for (const pid_t locker : t.i3locks()) ::kill(locker, SIGKILL);
         },
         false},
        {"LockedHint is cleared under the locker",
         [](LockScreenWithAFace& t) { t.m->logind->setLockedHint(t.m->session->id, false); }, true},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        startVeyra(m->ownerClip, Lockers::logind);
        if (HasFatalFailure()) return;
        const std::size_t from = logSize();
        // The first borrowed keycode once the face is in view is the first
        // character on its way: the owner blinks two seconds in.
        std::atomic<bool> armed{false}, injected{false};
        X11Screen::KeyRecorder behind(m->display, [&] {
            if (armed && !injected.exchange(true)) fault.inject(*this);
        });
        ASSERT_TRUE(behind.ready());
        lockSession();
        std::this_thread::sleep_for(1200ms);
        armed = true;
        ASSERT_TRUE(waitUntil([&] { return injected.load(); }, 30s)) << "nothing was typed:\n" << logSince(from);
        // Long past the rest of the password and its Return.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(behind.keysReceived(), 0) << logSince(from);
        EXPECT_TRUE(veyraRuns());
        if (!fault.lockerStays) {
            EXPECT_EQ(logSince(from).find("posted VeyraUnlockedByFace"), std::string::npos) << logSince(from);
        }
        stopVeyra();
        for (const pid_t locker : i3locks()) ::kill(locker, SIGTERM);
        ASSERT_TRUE(waitUntil([&] { return i3locks().empty() && lockedHint() == false; }, 5s));
    }
}

// The user's session bus goes away, and the keyring with it, while Veyra
// runs: it keeps running, types nothing, and after the unlock by hand asks
// for the setup.
TEST_F(LockScreenWithAFace, ASessionBusThatDiesLeavesTheUnlockToTheUser) {
    startVeyra(m->ownerClip, Lockers::logind);
    if (HasFatalFailure()) return;
    const std::size_t from = logSize();
    TestProcess::end(m->keyring);
    TestProcess::end(m->sessionBus);
    lockSession();
    EXPECT_TRUE(awaitLog(from, "lock screen: no readable password in Keychain", 15s)) << logSince(from);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(i3locks().empty());
    EXPECT_EQ(logSince(from).find("face verified"), std::string::npos) << logSince(from);
    unlockByHand(Lockers::logind);
    EXPECT_TRUE(awaitLog(from, "posted VeyraNeedsSetup")) << logSince(from);
    EXPECT_TRUE(veyraRuns()) << m->veyraOutput();
    stopVeyra();
    // Back for the next case: the keyring keeps the saved password.
    ASSERT_EQ(m->startSessionBus(), "");
    ASSERT_EQ(savePassword(kPassword), "");
}

// A face check owed after a restart: the display is kept on, and someone
// else in front of the camera makes Veyra ask the restart helper, once, to
// shut the computer down. A marker Veyra must not trust asks nothing.
TEST_F(LockScreenWithAFace, SomeoneElseAfterARestartAsksForOneShutdown) {
    if (fs::exists(kMarker) || fs::exists(kRestartSocket))
        GTEST_SKIP() << "the restart helper is installed on this machine; left alone";
    const fs::path real = kState / "marker-target";
    struct Marker {
        const char* name;
        bool trusted;
        void (*make)(const Machine&, const fs::path& real);
    };
    const std::vector<Marker> markers = {
        {"root's marker naming the user", true,
         [](const Machine& s, const fs::path&) { write(kMarker, std::to_string(s.user->uid) + "\n"); }},
        {"a marker owned by the user", false,
         [](const Machine& s, const fs::path&) {
             write(kMarker, std::to_string(s.user->uid) + "\n");
             ::chown(kMarker.c_str(), s.user->uid, s.user->gid);
         }},
        {"a marker with more than the number", false,
         [](const Machine& s, const fs::path&) { write(kMarker, std::to_string(s.user->uid) + " x\n"); }},
        {"a marker that is a link to root's file", false,
         [](const Machine& s, const fs::path& target) {
             write(target, std::to_string(s.user->uid) + "\n");
             fs::create_symlink(target, kMarker);
         }},
    };
    write(kState / "made-marker", "");
    write(kState / "made-socket", "");
    for (const Marker& marker : markers) {
        SCOPED_TRACE(marker.name);
        RestartListener helper(kRestartSocket);
        ASSERT_TRUE(helper.listening());
        marker.make(*m, real);
        startVeyra(m->strangerClip, Lockers::logind);
        if (HasFatalFailure()) return;
        const std::size_t from = logSize();
        lockSession();
        // Someone else is seen after 3 s of a steady face.
        std::this_thread::sleep_for(9s);
        const std::string lines = logSince(from);
        if (marker.trusted) {
            EXPECT_NE(lines.find("lock screen: keeping the display on for the face check after a restart"),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find("lock screen: someone else after a restart, asking the helper to shut down"),
                      std::string::npos)
                << lines;
            EXPECT_EQ(helper.requests(), std::vector<std::string>{"shutdown\n"}) << lines;
        } else {
            EXPECT_EQ(lines.find("after a restart"), std::string::npos) << lines;
            EXPECT_TRUE(helper.requests().empty()) << lines;
        }
        EXPECT_FALSE(i3locks().empty());
        unlockByHand(Lockers::logind);
        stopVeyra();
        fs::remove(kMarker);
        fs::remove(real);
    }
}
