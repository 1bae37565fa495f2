/*
 * Builds a throwaway local user with its own desktop for end-to-end tests: an Xvfb display, a
 * session from a private logind, a session D-Bus with an unlocked login keyring, and the
 * application run as that user. Calls go in order: `suitable` to decide whether to run at all,
 * `prepare` to lock the machine, clear any earlier run, copy the bundle, add the user and enrol
 * faces, `startDesktop` to bring the session up, and then `startVeyra`/`stopVeyra`, which watch
 * the user's log for start-up lines. The members `user`, `home`, `display`, `session` and
 * `sessionBusAddress` are filled along the way and read by the later steps. Teardown in the
 * destructor reverses the steps and deletes the user.
 */
#include "tests/support/DesktopUser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/LoginKeyring.h"
#include "tests/support/OpenToOthers.h"
#include "tests/support/SharedFaces.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestProcess::Launch;
using TestProcess::Outcome;

namespace {

// One fixed PATH for every child process, so none of them inherits the test's own.
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

}  // namespace

// Returns false with exactly one of `skip` or `fail` filled in. A missing tool or face folder is a
// failure under CI and a skip elsewhere. A path the test user must reach but cannot is always a
// skip. The bool in each pair is passed to `closedToOthers` as `program`.
bool DesktopUser::suitable(const std::string& rootFor, const Options& options, const std::vector<fs::path>& tools,
                           const std::vector<std::pair<fs::path, bool>>& alsoUsedByTheUser, std::string& skip,
                           std::string& fail) {
    if (!PrivateLogind::suitable(rootFor, skip, fail)) return false;
    for (const fs::path& tool : tools)
        if (::access(tool.c_str(), F_OK) != 0) {
            (SharedFaces::underCI() ? fail : skip) = tool.string() + " is not installed (scripts/setup installs it)";
            return false;
        }
    if (SharedFaces::dir().empty()) {
        (SharedFaces::underCI() ? fail : skip) = "../shared/faces is not beside the project";
        return false;
    }
    std::vector<std::pair<fs::path, bool>> usedByTheUser = {{options.bin / "veyra", true},
                                                            {options.bin / "veyra-face", true},
                                                            {options.savePassword, true},
                                                            {SharedFaces::dir() / "people/stuart/stuart1.png", false}};
    usedByTheUser.insert(usedByTheUser.end(), alsoUsedByTheUser.begin(), alsoUsedByTheUser.end());
    for (const auto& [path, program] : usedByTheUser)
        if (const std::optional<std::string> closed = closedToOthers(path, program)) {
            skip = "the test user runs programs from the source and build folders, but " + *closed;
            return false;
        }
    return true;
}

DesktopUser::DesktopUser(Options options) : options_(std::move(options)) {}

// Kills the user's processes first so none of them outlives the keyring, bus or session ended
// after it. `restore` runs before `::close(lock_)`, so the machine stays locked until the cleanup
// is done.
DesktopUser::~DesktopUser() {
    if (logind) {
        // The suite's own session processes with the rest of the user's.
        if (user) TestProcess::killProcessesOf(user->uid);
        TestProcess::end(keyring);
        TestProcess::end(sessionBus);
        if (session) logind->closeSession(*session);
        logind.reset();
    }
    TestProcess::end(xvfb, SIGTERM);
    if (lock_ >= 0) {
        restore();
        ::close(lock_);
    }
}

// Can run more than once: it does nothing without the state folder and deletes that folder at the
// end. It waits up to 50 × 20 ms = 1 s for the user's processes to go before deleting the user.
void DesktopUser::restore() const {
    const fs::path& state = options_.state;
    if (!fs::exists(state)) return;
    if (options_.alsoRestore) options_.alsoRestore();
    // Every process a run started outside the user's account noted its pid.
    std::error_code error;
    for (const fs::directory_entry& note : fs::directory_iterator(state, error))
        if (note.path().extension() == ".pid")
            if (const pid_t pid = TestProcess::notedProcess(note.path()); pid > 0) ::kill(pid, SIGKILL);
    const char* name = options_.name.c_str();
    if (const std::optional<TestProcess::Identity> found = TestProcess::identityOf(name)) {
        TestProcess::killProcessesOf(found->uid);
        for (int i = 0; i < 50 && !TestProcess::processesOf(found->uid).empty(); ++i) std::this_thread::sleep_for(20ms);
    }
    PrivateLogind::repair(state / "logind");
    // -f: a process of the user left by a killed run may linger unreaped.
    if (TestProcess::identityOf(name)) {
        Launch del;
        del.arguments = {"/usr/sbin/userdel", "-f", "-r", name};
        del.environment = {kPath};
        TestProcess::runToEnd(del);
    }
    fs::remove_all(state, error);
}

// Returns an empty string on success, otherwise the reason. `restore` first clears whatever a
// killed earlier run left behind.
std::string DesktopUser::prepare() {
    std::string why;
    lock_ = PrivateLogind::lockMachine(why);
    if (lock_ < 0) return why;
    restore();
    fs::create_directories(options_.state);
    ::chmod(options_.state.c_str(), 0711);
    std::error_code copied;
    // Copies the parent folder of `bin` to Veyra.app. Mode 0711 above lets the test user pass
    // through the state folder to reach it without being able to list it.
    fs::copy(options_.bin.parent_path(), options_.state / "Veyra.app", fs::copy_options::recursive, copied);
    if (copied) return "cannot copy the bundle: " + copied.message();
    if (std::string why = addUser(); !why.empty()) return why;
    return enrol();
}

// Adds the user, with groups joined by commas (for example {"video", "audio"} becomes
// "video,audio"), then sets the password through chpasswd, which reads "name:password\n" on its
// input. `home` and `log` both come from the account as the system reports it.
std::string DesktopUser::addUser() {
    Launch add;
    add.arguments = {"/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh"};
    if (!options_.groups.empty()) {
        std::string groups;
        for (const std::string& group : options_.groups) groups += (groups.empty() ? "" : ",") + group;
        add.arguments.insert(add.arguments.end(), {"--groups", groups});
    }
    add.arguments.push_back(options_.name);
    add.environment = {kPath};
    if (const Outcome added = TestProcess::runToEnd(add); added.status != 0) return "useradd: " + added.output;
    Launch password;
    password.arguments = {"/usr/sbin/chpasswd"};
    password.environment = {kPath, "LANG=C.UTF-8"};
    if (const Outcome set = TestProcess::runToEnd(password, options_.name + ":" + options_.password + "\n");
        set.status != 0)
        return "chpasswd: " + set.output;
    user = TestProcess::identityOf(options_.name.c_str());
    if (!user) return "the user was not added";
    home = user->home;
    log = home / ".local/state/veyra/Veyra.log";
    return "";
}

// Enrols three photos of one person as the owner, then makes a 20-second clip from a fourth photo
// of the same person and one from a different person to serve as the stranger.
std::string DesktopUser::enrol() {
    const fs::path people = SharedFaces::dir() / "people";
    if (const Outcome enrolled =
            asUser({veyraFace().string(), "enroll-photos", (people / "stuart/stuart1.png").string(),
                    (people / "stuart/stuart3.png").string(), (people / "stuart/stuart4.png").string()});
        enrolled.status != 0)
        return "enroll-photos: " + enrolled.output;
    ownerClip = home / "owner.avi";
    strangerClip = home / "stranger.avi";
    for (const auto& [photo, clip] : {std::pair{people / "stuart/stuart2.png", ownerClip},
                                      std::pair{people / "bernadette/bernadette1.png", strangerClip}})
        if (const Outcome made =
                asUser({veyraFace().string(), "make-clip", "--seconds", "20", photo.string(), clip.string()});
            made.status != 0)
            return "make-clip: " + made.output;
    return "";
}

// Requires a successful `prepare`, since `*user` is dereferenced. The display comes first because
// the session is created with it, the bus needs the session's runtime folder, and saving the
// password needs both the bus and the keyring.
std::string DesktopUser::startDesktop(const std::function<std::string()>& sessionServices) {
    if (std::string why = startDisplay(); !why.empty()) return why;
    logind = std::make_unique<PrivateLogind>(options_.state / "logind");
    if (!logind->failure().empty()) return logind->failure();
    std::string why;
    session = logind->createSession(*user, display, why);
    if (!session) return why;
    if (std::string why = startSessionBus(); !why.empty()) return why;
    if (sessionServices)
        if (std::string why = sessionServices(); !why.empty()) return why;
    return savePassword(options_.password);
}

// Xvfb picks a free display itself and names it once it takes connections.
// No screen saver of its own: only the tests lock.
std::string DesktopUser::startDisplay() {
    // `-displayfd 3` has Xvfb write its display number to descriptor 3, and `launchForLine` reads
    // that line into `number`; for example "1" becomes display ":1". The pid note lets `restore`
    // kill the server after a crash.
    Launch server;
    server.arguments = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                        "1280x800x24",   "-nolisten",  "tcp", "-s",      "0"};
    server.environment = {kPath};
    server.dieWithTest = true;
    std::string number;
    const fs::path note = options_.state / "xvfb.pid";
    if (!TestProcess::launchForLine(server, xvfb, number, 30s,
                                    [&note](pid_t pid) { write(note, TestProcess::pidNote(pid)); }))
        return "pipe failed";
    if (number.empty()) return "Xvfb did not start";
    display = ":" + number;
    return "";
}

std::string DesktopUser::startSessionBus() {
    Launch bus;
    // `--print-address=3` hands back the bus address the same way, and the bus socket lives in the
    // session's runtime folder.
    bus.arguments = {
        "/usr/bin/dbus-daemon", "--session",         "--nofork",
        "--nopidfile",          "--print-address=3", "--address=unix:path=" + (session->runtime / "bus").string()};
    // What the services it starts (the keyring's prompter, dconf) see.
    bus.environment = {kPath, "LANG=C.UTF-8", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + session->runtime.string(),
                       "DISPLAY=" + display};
    bus.user = user;
    bus.folder = home;
    bus.cgroup = session->cgroupProcs;
    bus.dieWithTest = true;
    std::string line;
    if (!TestProcess::launchForLine(bus, sessionBus, line, 10s)) return "pipe failed";
    if (line.empty()) return "the user's session bus did not start";
    sessionBusAddress = line;
    // The login keyring, unlocked with the login password as at a login.
    return startLoginKeyring(inSession({}), options_.password, home, options_.state / "keyring.out", keyring);
}

std::string DesktopUser::savePassword(const std::string& password) const {
    Outcome saved;
    // Tries up to 200 times, 100 ms apart, so about 20 seconds. On failure it reports the last
    // attempt's output together with the keyring's log.
    for (int attempt = 0; attempt < 200; ++attempt) {
        saved = asUser({options_.savePassword.string()}, sessionEnvironment(), password);
        if (saved.status == 0) return "";
        std::this_thread::sleep_for(100ms);
    }
    return "the password was not saved: " + saved.output + TestProcess::read(options_.state / "keyring.out");
}

bool DesktopUser::savedPasswordIs(const std::string& password) const {
    return asUser({options_.savePassword.string(), "--check"}, sessionEnvironment(), password).status == 0;
}

// Valid only after `startDesktop` has set `session` and `logind`, because both are dereferenced
// here.
std::vector<std::string> DesktopUser::sessionEnvironment() const {
    return {kPath,
            "LANG=C.UTF-8",
            "HOME=" + home.string(),
            "USER=" + options_.name,
            "LOGNAME=" + options_.name,
            "DISPLAY=" + display,
            "XDG_RUNTIME_DIR=" + session->runtime.string(),
            "XDG_SESSION_ID=" + session->id,
            "XDG_SESSION_TYPE=x11",
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress,
            "DBUS_SYSTEM_BUS_ADDRESS=" + logind->address()};
}

Outcome DesktopUser::asUser(std::vector<std::string> arguments, std::vector<std::string> environment,
                            const std::string& input, std::chrono::seconds limit) const {
    // An empty environment means the minimal login set, with no display or buses.
    if (environment.empty())
        environment = {kPath, "LANG=C.UTF-8", "HOME=" + home.string(), "USER=" + options_.name,
                       "LOGNAME=" + options_.name};
    Launch what;
    what.arguments = std::move(arguments);
    what.environment = std::move(environment);
    what.user = user;
    what.folder = home;
    return TestProcess::runToEnd(std::move(what), input, limit);
}

// Runs as the user in the session's environment and cgroup, and ends with the test.
Launch DesktopUser::inSession(std::vector<std::string> arguments) const {
    Launch what;
    what.arguments = std::move(arguments);
    what.environment = sessionEnvironment();
    what.user = user;
    what.folder = home;
    what.cgroup = session->cgroupProcs;
    what.dieWithTest = true;
    return what;
}

pid_t DesktopUser::startVeyra(std::vector<std::string> environment, bool inTheSession, std::string& why) const {
    // The log size before launch, so only lines written by this run are searched.
    const std::size_t from = logSize();
    const fs::path out = options_.state / "veyra.out";
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Launch veyraRun = inSession({veyra().string()});
    veyraRun.environment = std::move(environment);
    veyraRun.output = output;
    // An empty cgroup starts the application outside the session's cgroup.
    if (!inTheSession) veyraRun.cgroup.clear();
    pid_t app = TestProcess::launch(veyraRun);
    ::close(output);
    if (app <= 0) {
        why = "Veyra could not be started";
        return -1;
    }
    const auto deadline = Clock::now() + 60s;
    // Polls every 50 ms. A "Veyra started" line returns the pid. A "cannot start" line, an early
    // exit or 60 seconds without either fills `why` and returns -1 after ending or reaping the
    // process.
    for (;;) {
        const std::string lines = logSince(from);
        if (lines.find("Veyra started") != std::string::npos) return app;
        if (lines.find("cannot start") != std::string::npos)
            why = "Veyra cannot start:\n" + lines;
        else if (!TestProcess::running(app))
            why = "Veyra ended at start:\n" + veyraOutput() + lines;
        else if (Clock::now() > deadline)
            why = "Veyra did not start:\n" + veyraOutput();
        if (!why.empty()) {
            if (TestProcess::running(app))
                TestProcess::end(app);
            else
                TestProcess::ended(app);
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Returns an empty string on a clean stop. A process that had already ended is reported; otherwise
// it gets SIGTERM and up to 5 seconds, polled every 20 ms, before being ended by force. `veyra` is
// set to -1, so a second call does nothing.
std::string DesktopUser::stopVeyra(pid_t& veyra) const {
    if (veyra <= 0) return "";
    std::string wrong;
    if (TestProcess::ended(veyra)) {
        wrong = "Veyra ended on its own:\n" + veyraOutput();
    } else {
        ::kill(veyra, SIGTERM);
        // Reaped by the first call that sees it ended.
        bool gone = false;
        for (const auto deadline = Clock::now() + 5s; !gone && Clock::now() < deadline;) {
            gone = TestProcess::ended(veyra);
            if (!gone) std::this_thread::sleep_for(20ms);
        }
        if (!gone) {
            wrong = "Veyra did not end on SIGTERM";
            TestProcess::end(veyra);
        }
    }
    veyra = -1;
    return wrong;
}

std::string DesktopUser::veyraOutput() const { return TestProcess::read(options_.state / "veyra.out"); }

std::size_t DesktopUser::logSize() const { return TestProcess::read(log).size(); }

// Returns nothing when the log is no longer than `from`, including a log that shrank.
std::string DesktopUser::logSince(std::size_t from) const {
    const std::string all = TestProcess::read(log);
    return from < all.size() ? all.substr(from) : std::string();
}
