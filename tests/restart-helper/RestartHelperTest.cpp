// The restart helper against a temporary installation: its requests from
// real peers of other users and programs, the daemon's loop in a child
// process (SIGTERM, logout, idle exit), the boot check and the lock helper
// on a fake clock and logind, and the refusals of every root path.
#include "restart-helper/restart_helper.h"

#include "pam/requirement.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The login rule as the fake rights tool first returns it: three steps with the console login in
// the middle and 10000 tries. Arming is expected to swap only that middle step and set tries to 1;
// disarming is expected to give back these same steps and tries.
constexpr const char* stockRule =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>class</key><string>evaluate-mechanisms</string>"
    "<key>mechanisms</key><array><string>builtin:policy-banner</string><string>loginwindow:login</string>"
    "<string>builtin:login-begin</string></array><key>tries</key><integer>10000</integer></dict></plist>\n";

// Reads the whole file as bytes. A missing file gives an empty string, because streaming a buffer
// that never opened copies nothing; tests rely on this, as when shutdown.calls must read ""
// because no shutdown ran.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates and rewrites, then sets the mode with chmod, so the mode holds even for a file that
// already existed and is not narrowed by the umask. The owner stays the running user, which is
// root in these tests.
void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Hashes through the helper's own bounded hash, with the size capped at 1 << 30 bytes. An open or
// hash failure gives an empty string. SetUp puts the result into the requirement file, so only
// that exact client program is the pinned peer.
std::string sha1Of(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char hex[VEYRA_HEX_DIGITS + 1] = {};
    const int hashed = fd >= 0 && veyra_hash_bounded(fd, 1LL << 30, 10000, hex);
    if (fd >= 0) ::close(fd);
    return hashed ? std::string(hex) : std::string();
}

// Parses the XML property list and returns the "mechanisms" strings in order. Unparsable text or a
// missing array gives an empty list. A non-string item yields "" because text stays null; the copy
// that plist_get_string_val allocates is freed after each item.
std::vector<std::string> mechanismsOf(const std::string& xml) {
    std::vector<std::string> result;
    plist_t rule = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &rule);
    if (!rule) return result;
    plist_t list = plist_dict_get_item(rule, "mechanisms");
    for (uint32_t i = 0; list && i < plist_array_get_size(list); i++) {
        char* text = nullptr;
        plist_get_string_val(plist_array_get_item(list, i), &text);
        result.emplace_back(text ? text : "");
        free(text);
    }
    plist_free(rule);
    return result;
}

// Gives a value only when "tries" exists and is an unsigned integer node; an absent key, another
// type or unparsable text all give nullopt, which never compares equal to a number in the tests.
std::optional<uint64_t> triesOf(const std::string& xml) {
    plist_t rule = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &rule);
    if (!rule) return std::nullopt;
    plist_t tries = plist_dict_get_item(rule, "tries");
    std::optional<uint64_t> value;
    if (tries && plist_get_node_type(tries) == PLIST_UINT) {
        uint64_t v = 0;
        plist_get_uint_val(tries, &v);
        value = v;
    }
    plist_free(rule);
    return value;
}

// The fake clock and logind live in memory shared with the daemon's child
// process, so a test can move the clock and the console under it.
struct FakeState {
    // Fake milliseconds. Only the fake sleep and the tests move it, so a test can jump 15 s ahead
    // at once.
    std::atomic<long long> monotonic{1'000'000};
    // Fake seconds since the epoch. SetUp sets it to the real time, and the fake sleep moves it in
    // whole seconds.
    std::atomic<long long> wall{0};
    // Returned by console_user; consoleUid is what it reports as the console user.
    std::atomic<int> consoleResult{1};  // 1 a user, 0 the login screen, -1 unknown
    // 65534 is the uid the tests expect for "nobody", so by default the armed user sits at the
    // console.
    std::atomic<unsigned> consoleUid{65534};
    // Returned as is by shutting_down; one test gives -1 to stand for no answer.
    std::atomic<int> shuttingDown{0};
    // Counts console polls. Tests wait on it to learn that the daemon's loop has gone round after
    // they changed something.
    std::atomic<int> consoleCalls{0};
    // Counts keep_display_on calls; the boot check tests expect exactly one when a root-owned
    // marker is present.
    std::atomic<int> displayHeld{0};
    std::atomic<int> lockResult{0};
    // Poll index from which session_state reports locked; unlockedAfterPolls ends that span.
    std::atomic<int> lockedAfterPolls{0};  // -1: never locked
    std::atomic<int> unlockedAfterPolls{-1};
    // Poll counter for session_state, reset by the lock helper test before each case.
    std::atomic<int> statePolls{0};
    // When positive, each fake sleep also waits 2 ms of real time, so a child process such as the
    // fake lock helper can end between polls.
    std::atomic<int> realSleepMs{0};
};

// Casts the callbacks' data pointer back to the shared state.
FakeState* fake(void* data) { return static_cast<FakeState*>(data); }

// The callback table has no data here; SetUp copies it and points data at the shared mapping, so
// each test gets its own state.
const veyra_restart_system fakeSystem = {
    .monotonic_ms = [](void* data) -> long long { return fake(data)->monotonic.load(); },
    .wall_seconds = [](void* data) -> time_t { return static_cast<time_t>(fake(data)->wall.load()); },
    .sleep_ms =
        [](void* data, int ms) {
            // Adds the requested milliseconds at once without waiting, so the boot check's 45 s
            // wait runs in no real time.
            fake(data)->monotonic += ms;
            // Carries the part of a second left over from one call to the next, per thread; for
            // example four sleeps of 300 ms reach 1200, move the wall clock by 1 s and leave 200.
            static thread_local long long pending = 0;
            pending += ms;
            if (pending >= 1000) {
                fake(data)->wall += pending / 1000;
                pending %= 1000;
            }
            // Enough real time for a child process to end between polls.
            if (fake(data)->realSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
    .console_user =
        [](void* data, uid_t* uid) {
            // Counted before reading, so each call made at any moment raises the count the tests
            // wait on.
            fake(data)->consoleCalls++;
            *uid = fake(data)->consoleUid.load();
            return fake(data)->consoleResult.load();
        },
    .shutting_down = [](void* data) { return fake(data)->shuttingDown.load(); },
    .keep_display_on =
        [](void* data, const char*) {
            // Counts the hold, then returns an open descriptor of /dev/null as the held handle.
            fake(data)->displayHeld++;
            return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        },
    .lock_session = [](void* data, uid_t) { return fake(data)->lockResult.load(); },
    .session_state =
        [](void* data, uid_t, int* locked, int* onConsole) {
            // Post-increment, so the first call sees poll 0.
            const int poll = fake(data)->statePolls++;
            // For example, lockedAfter 2 and unlockedAfter 10 report unlocked on polls 0 and 1,
            // locked on polls 2 to 9, and unlocked from poll 10 on; lockedAfter -1 is never
            // locked.
            const int lockedAt = fake(data)->lockedAfterPolls;
            const int unlockedAt = fake(data)->unlockedAfterPolls;
            *locked = lockedAt >= 0 && poll >= lockedAt && (unlockedAt < 0 || poll < unlockedAt);
            *onConsole = 1;
            // Always succeeds and always says the session is on the console, so only the lock
            // window varies.
            return 0;
        },
    .data = nullptr,
};

// The log's data is the log file's path. Each line opens, appends and closes, so lines from the
// daemon's child process and from this process land whole and in order. The file is created 0600.
void appendLog(void* data, const char* line) {
    const int fd = ::open(static_cast<const char*>(data), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = std::string(line) + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// The client's output, and whether it exited with status 0.
struct Answer {
    std::string text;
    bool ran = false;
};

class RestartHelper : public ::testing::Test {
protected:
    // Skips rather than fails without root: the helper checks that its files are root's, and the
    // clients change to other users.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the restart helper's tests need root: it trusts only root's files";
        ::signal(SIGPIPE, SIG_IGN);
        // mkdtemp makes the folder 0700; the chmod below opens it so clients running as nobody can
        // reach the socket inside.
        char pattern[] = "/tmp/veyra-restart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // An empty root is TearDown's sign that there is nothing to remove.
        root = pattern;
        ::chmod(root.c_str(), 0755);
        // The state folder var/lib/dev.veyra is not made here; arming creates it, and some cases
        // create it first in order to spoil it.
        for (const char* folder :
             {"usr/local/etc/veyra", "usr/local/lib/veyra/VeyraLogin.bundle", "run", "var/lib", "sbin"})
            fs::create_directories(root / folder);
        // Resets every folder to 0755, so a umask cannot leave one writable by its group, which
        // the helper refuses.
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);

        // The pinned program; its hash is what makes a peer trusted.
        client = VEYRA_RESTART_CLIENT;
        // The requirement line names the client's hash. A file of any other form makes the helper
        // refuse, as one root-path case shows.
        writeFile(root / "usr/local/etc/veyra/restart.requirement", "cdhash H\"" + sha1Of(client) + "\"\n");
        // The fake store of the console login rule, kept root's alone.
        writeFile(root / "authdb.plist", stockRule, 0600);
        // The exit status the fake disk tool gives. With 1, arming still answers OK and logs that
        // the skip was not needed; another test uses 2 to make it fail.
        writeFile(root / "fdesetup.status", "1\n");
        // The exit status of the fake rights tool's write; anything but 0 makes the write fail and
        // keeps the stored rule.
        writeFile(root / "authdb.write-status", "0\n");
        // Fake disk tool: it appends its arguments to fdesetup.calls, keeps its standard input in
        // fdesetup.input and exits with the status file's number.
        tool("usr/local/lib/veyra/fdesetup", "echo \"$@\" >> '" + (root / "fdesetup.calls").string() + "'\n" +
                                                 "cat > '" + (root / "fdesetup.input").string() + "'\n" +
                                                 "exit $(cat '" + (root / "fdesetup.status").string() + "')\n");
        // Fake rights tool. It accepts only system.login.console as its second argument. "read"
        // prints the stored rule. "write" either drains its input and exits with the write status,
        // or replaces the stored rule with its input. Every call is logged with all its arguments,
        // so the user name passed on writes can be checked.
        tool("usr/local/lib/veyra/veyra-authdb", "echo \"$@\" >> '" + (root / "authdb.calls").string() + "'\n" +
                                                     "[ \"$2\" = system.login.console ] || exit 2\n"
                                                     "case \"$1\" in\n"
                                                     "read) cat '" +
                                                     (root / "authdb.plist").string() +
                                                     "' ;;\n"
                                                     "write) s=$(cat '" +
                                                     (root / "authdb.write-status").string() +
                                                     "'); [ \"$s\" = 0 ] || { cat >/dev/null; exit $s; }; cat > '" +
                                                     (root / "authdb.plist").string() +
                                                     "' ;;\n"
                                                     "*) exit 2 ;;\n"
                                                     "esac\n");
        // Fake shutdown: it only records its arguments, so "-h now" can be checked.
        tool("sbin/shutdown", "echo \"$@\" >> '" + (root / "shutdown.calls").string() + "'\n");
        // Fake lock helper: it records its arguments and exits with lock.status, or 0 when that
        // file is missing.
        tool("usr/local/lib/veyra/veyra-restart-helper", "echo \"$@\" >> '" + (root / "lock.calls").string() +
                                                             "'\nexit $(cat '" + (root / "lock.status").string() +
                                                             "' 2>/dev/null || echo 0)\n");

        // A shared anonymous mapping, so a forked daemon and the test read and write the same
        // atomics.
        state = static_cast<FakeState*>(
            ::mmap(nullptr, sizeof(FakeState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(state, MAP_FAILED);
        // Placement new runs the member initializers in the fresh mapping.
        new (state) FakeState();
        // Starts the fake wall clock at the real time, so the age of a marker file written now
        // reads as zero.
        state->wall = static_cast<long long>(::time(nullptr));
        // The table is copied per test, and data points at this test's mapping.
        system = fakeSystem;
        system.data = state;

        // Kept as a member, so the c_str pointers in config stay valid for the whole test; the
        // vector must not be resized after this. The index order matches the config fields below.
        paths = {(root / "usr/local/etc/veyra").string(),
                 (root / "usr/local/etc/veyra/restart.requirement").string(),
                 (root / "var/lib/dev.veyra").string(),
                 (root / "var/lib/dev.veyra/stock-login-rule.plist").string(),
                 (root / "var/lib/dev.veyra/restart-pass.plist").string(),
                 (root / "run/dev.veyra.face-check").string(),
                 (root / "usr/local/lib/veyra/VeyraLogin.bundle").string(),
                 (root / "usr/local/lib/veyra/veyra-restart-helper").string(),
                 (root / "usr/local/lib/veyra/fdesetup").string(),
                 (root / "usr/local/lib/veyra/veyra-authdb").string(),
                 (root / "sbin/shutdown").string(),
                 (root / "helper.log").string()};
        // Idle exit is 10 s unless a test lowers it. Each path lives under the temporary root, and
        // the log goes to helper.log through appendLog.
        config = veyra_restart_config{
            .config_dir = paths[0].c_str(),
            .requirement_file = paths[1].c_str(),
            .state_dir = paths[2].c_str(),
            .stock_rule_file = paths[3].c_str(),
            .pass_file = paths[4].c_str(),
            .marker_file = paths[5].c_str(),
            .login_bundle = paths[6].c_str(),
            .helper = paths[7].c_str(),
            .fdesetup = paths[8].c_str(),
            .authdb = paths[9].c_str(),
            .shutdown = paths[10].c_str(),
            .owner = 0,
            .idle_exit_ms = 10000,
            .armed_wake_ms = 20,
            .receive_ms = 1000,
            .system = &system,
            .log = appendLog,
            .log_data = const_cast<char*>(paths[11].c_str()),
        };
        // Clears any armed record left in this process, since ask() serves in the test process
        // itself and the record would otherwise carry over from an earlier test.
        veyra_restart_forget();
    }

    // Safe to call twice, because cases call it before SetUp and gtest calls it again at the end.
    // The daemon is stopped first, so it writes nothing into a root that is being removed.
    void TearDown() override {
        stopDaemon();
        veyra_restart_forget();
        // The listener may already be closed and set to -1 by startDaemon.
        if (listener >= 0) ::close(listener);
        listener = -1;
        // state is nulled after unmapping, so a second call skips it.
        if (state && state != MAP_FAILED) ::munmap(state, sizeof(FakeState));
        state = nullptr;
        if (!root.empty()) fs::remove_all(root);
        root.clear();
    }

    // Writes an executable shell script at a path under root.
    void tool(const std::string& path, const std::string& body) { writeFile(root / path, "#!/bin/sh\n" + body, 0755); }

    // The socket the clients connect to, under the run folder of the temporary root.
    fs::path socketPath() const { return root / "run/restart.sock"; }

    // Binds the test's own socket. Any stale file is removed first, because bind fails on an
    // existing path.
    void listen() {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        ::unlink(socketPath().c_str());
        // A bind failure ends the test here, before any client is started.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::chmod(socketPath().c_str(), 0666);
        // A backlog of 64 holds the 25 clients that one test starts at once.
        ASSERT_EQ(::listen(listener, 64), 0);
    }

    // Starts a client process as `user` (root when empty) sending `request`;
    // returns its pid and the pipe its answer comes on.
    std::pair<pid_t, int> startClient(const std::string& request, const char* user, const fs::path& program,
                                      bool silent = false) {
        // in feeds the client's standard input; out carries its answer. O_CLOEXEC keeps other
        // descriptors from leaking into the client, and the descriptors that dup2 sets up as 0 and
        // 1 drop that flag, so they survive the exec.
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // A null user means root, uid and gid 0.
        const passwd* entry = user ? ::getpwnam(user) : nullptr;
        const uid_t uid = entry ? entry->pw_uid : 0;
        const gid_t gid = entry ? entry->pw_gid : 0;
        // Built before fork, so the child only duplicates descriptors, changes ids and executes.
        const std::string programText = program.string(), socketText = socketPath().string();
        const pid_t pid = ::fork();
        // In the child, standard input and output become the pipes.
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // Groups are dropped and the gid is set before setuid, because after setuid the
            // process can no longer change them. Exit 126 marks a failed id change, apart from 127
            // for a failed exec.
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            // When not silent, the null third entry ends argv right after the socket path.
            const char* argv[] = {programText.c_str(), socketText.c_str(), silent ? "silent" : nullptr, nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        (void)!::write(in[1], request.data(), request.size());
        ::close(in[1]);
        // The parent has already written the whole request and closed its end, so the client sees
        // end of file after it.
        return {pid, out[0]};
    }

    // Reads until the client closes its output, then reaps it. ran is true only for a normal exit
    // with status 0.
    static Answer finishClient(std::pair<pid_t, int> started) {
        Answer answer;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(started.second, buffer, sizeof buffer)) > 0) answer.text.append(buffer, n);
        ::close(started.second);
        int status = 0;
        ::waitpid(started.first, &status, 0);
        answer.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return answer;
    }

    // One request served in this process, so the armed record can be seen.
    std::string ask(const std::string& request, const char* user = "nobody", std::optional<fs::path> program = {}) {
        // Listens lazily, so a test that only serves requests needs no setup of its own.
        if (listener < 0) listen();
        // The client must be started before accept, which blocks until it connects.
        auto started = startClient(request, user, program.value_or(client));
        // One connection is served synchronously in this process, so veyra_restart_is_armed
        // afterwards sees the record it left.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            // The descriptor is closed after serving; the client then reads its answer up to end
            // of file.
            veyra_restart_serve(&config, fd);
            ::close(fd);
        }
        return finishClient(started).text;
    }

    // The daemon's loop in a child process on the test's socket.
    void startDaemon() {
        // The child inherits the listener and exits with the daemon's status. The parent closes
        // its copy, so only the child accepts.
        if (listener < 0) listen();
        daemonPid = ::fork();
        if (daemonPid == 0) {
            // The daemon's return value becomes the child's exit status, which stopDaemon reports.
            const int status = veyra_restart_daemon(&config, listener);
            ::_exit(status);
        }
        ::close(listener);
        // Reset, so TearDown does not close it a second time.
        listener = -1;
    }

    // Sends a request to the forked daemon and returns the client's printed answer.
    std::string askDaemon(const std::string& request, const char* user = "nobody") {
        return finishClient(startClient(request, user, client)).text;
    }

    // SIGTERM, as systemd stops it; its exit status.
    int stopDaemon() {
        // Gives -1 when no daemon runs or it died from a signal, otherwise its exit status; the
        // tests expect 0, that is, a clean stop on SIGTERM.
        if (daemonPid <= 0) return -1;
        ::kill(daemonPid, SIGTERM);
        int status = 0;
        ::waitpid(daemonPid, &status, 0);
        daemonPid = -1;
        // daemonPid is already reset, so TearDown will not signal a reaped pid.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits up to 500 × 10 ms = 5 s of real time for at least `more` further console polls, which
    // shows the daemon has seen a change.
    bool waitForConsoleCalls(int more) {
        const int target = state->consoleCalls + more;
        for (int i = 0; i < 500 && state->consoleCalls < target; i++) std::this_thread::sleep_for(10ms);
        return state->consoleCalls >= target;
    }

    std::string log() const { return readFile(root / "helper.log"); }
    // Polls the log for up to 5 s of real time; used where no other sign shows that the daemon
    // acted.
    bool waitForLog(const std::string& line) const {
        for (int i = 0; i < 500 && log().find(line) == std::string::npos; i++) std::this_thread::sleep_for(10ms);
        return log().find(line) != std::string::npos;
    }
    // The current stored login rule, as the fake rights tool would read it.
    std::string right() const { return readFile(root / "authdb.plist"); }
    // Armed means the rule's steps include the helper's privileged login step.
    bool rightArmed() const {
        const auto list = mechanismsOf(right());
        return std::find(list.begin(), list.end(), "VeyraLogin:login,privileged") != list.end();
    }
    // One line per call of the fake disk tool; a missing file counts as 0.
    int fdesetupCalls() const {
        std::istringstream calls(readFile(root / "fdesetup.calls"));
        int count = 0;
        for (std::string line; std::getline(calls, line);) count++;
        return count;
    }
    // The marker is written root's and 0644; cases chown it to test other owners.
    void writeMarker(const std::string& text) { writeFile(root / "run/dev.veyra.face-check", text, 0644); }

    // The temporary installation root; empty when nothing is set up.
    fs::path root;
    fs::path client;
    // Points into the shared mapping made in SetUp.
    FakeState* state = nullptr;
    // The fixture's copy of the callback table; config points at it.
    veyra_restart_system system{};
    std::vector<std::string> paths;
    veyra_restart_config config{};
    // -1 when no socket is open in this process.
    int listener = -1;
    // The forked daemon or the activated program; -1 when none runs.
    pid_t daemonPid = -1;
};

// ---- Requests ----

TEST_F(RestartHelper, ArmsTheCallerAndSwapsTheLoginStepInPlace) {
    // A request is "arm USER", a line feed, then the password, sent by the pinned client running
    // as that user.
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    uid_t uid = 0;
    char user[VEYRA_RESTART_USER_SIZE] = {};
    // Fills in the armed uid and name; 65534 is nobody's uid here.
    ASSERT_TRUE(veyra_restart_is_armed(&uid, user));
    EXPECT_EQ(uid, 65534u);
    EXPECT_STREQ(user, "nobody");

    // The console login step is swapped in place, so the steps before and after it stay.
    EXPECT_EQ(mechanismsOf(right()), (std::vector<std::string>{"builtin:policy-banner", "VeyraLogin:login,privileged",
                                                               "builtin:login-begin"}));
    // Arming also cuts the tries from 10000 to 1.
    EXPECT_EQ(triesOf(right()), 1u);
    // The tool that applies the right is told whom it logs in.
    EXPECT_NE(readFile(root / "authdb.calls").find("write system.login.console nobody\n"), std::string::npos);
    // The stock rule is kept, root's alone, for the way back.
    struct stat st {};
    // The stock rule saved for disarming: a regular file, 0600, owned by root.
    ASSERT_EQ(::lstat((root / "var/lib/dev.veyra/stock-login-rule.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // The state folder is made 0700.
    ASSERT_EQ(::lstat((root / "var/lib/dev.veyra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The disk tool is called once, with the password plist on its standard input.
    EXPECT_EQ(readFile(root / "fdesetup.calls"), "authrestart -delayminutes -1 -inputplist\n");
    // SetUp's disk tool exits 1, and arming still answers OK.
    EXPECT_NE(log().find("veyra restart: armed for nobody, filevault skip not needed (FileVault off)\n"),
              std::string::npos);
}

// Every case must answer FAIL and leave the helper and the rule unarmed, and none may reach the
// disk tool.
TEST_F(RestartHelper, RefusesEveryRequestFromPeersItMustNotTrust) {
    // The pinned program with one byte more is another program.
    const fs::path impostor = root / "impostor";
    // One byte appended changes the program's hash, so the requirement no longer matches.
    fs::copy_file(client, impostor);
    std::ofstream(impostor, std::ios::app) << '\0';
    ::chmod(impostor.c_str(), 0755);

    struct Case {
        const char* name;
        std::string request;
        const char* user;
        std::optional<fs::path> program;
    };
    // These cases show the accepted limits: a 1024-byte password is refused while 1023 bytes pass,
    // and "arm nobody\n" is 11 bytes, so the long case totals exactly 1400. The zero-byte string
    // is 18 bytes including the NUL. The empty user means a root peer.
    const std::vector<Case> cases = {
        {"root, even with the right words", "arm root\nsecret", nullptr, {}},
        {"root disarming", "disarm\n", nullptr, {}},
        {"another program of the user", "arm nobody\nsecret", "nobody", impostor},
        {"another user's arm", "arm daemon\nsecret", "nobody", {}},
        {"a user that does not exist", "arm veyra-nobody-at-all\nsecret", "nobody", {}},
        {"no password line", "arm nobody", "nobody", {}},
        {"an empty password", "arm nobody\n", "nobody", {}},
        {"a password of 1024 bytes", "arm nobody\n" + std::string(1024, 'p'), "nobody", {}},
        {"a request of 1400 bytes", "arm nobody\n" + std::string(1400 - 11, 'p'), "nobody", {}},
        {"invalid UTF-8 in the password", "arm nobody\nse\xff\xfe", "nobody", {}},
        {"an overlong encoding", "arm nobody\n\xc0\xafsecret", "nobody", {}},
        {"a zero byte", std::string("arm nobody\nsec\0ret", 18), "nobody", {}},
        {"an unknown word", "reboot\n", "nobody", {}},
        {"disarm with an argument", "disarm now\n", "nobody", {}},
        {"a third word", "arm nobody extra\nsecret", "nobody", {}},
        {"a command word of 64 characters", std::string(64, 'a') + "\n", "nobody", {}},
        {"a user name of 256 characters", "arm " + std::string(256, 'n') + "\nsecret", "nobody", {}},
        {"shutdown without a marker", "shutdown\n", "nobody", {}},
        {"nothing at all", "", "nobody", {}},
    };
    // Each case runs against the same fixture, so a case that wrongly armed would also fail the
    // checks after it.
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.request, c.user, c.program), "FAIL\n") << c.name;
        EXPECT_FALSE(veyra_restart_is_armed(nullptr, nullptr)) << c.name;
        EXPECT_FALSE(rightArmed()) << c.name;
    }
    // A missing call file counts as zero calls.
    EXPECT_EQ(fdesetupCalls(), 0);
}

// A final line feed is not part of the password, since 1023 bytes plus a line feed are accepted.
TEST_F(RestartHelper, TakesTheLongestPasswordAndAFinalLineFeed) {
    EXPECT_EQ(ask("arm nobody\n" + std::string(1023, 'p') + "\n"), "OK\n");
    EXPECT_TRUE(veyra_restart_is_armed(nullptr, nullptr));
    // Spaces around the word and a tab between words are allowed, and so is non-ASCII UTF-8 in the
    // password.
    EXPECT_EQ(ask("  disarm  \n"), "OK\n");
    EXPECT_EQ(ask("arm\tnobody\nsécret ünïcode"), "OK\n");
}

// Arming again with the same user and password does not rerun the disk tool, but a new password
// does, and the new password reaches its input.
TEST_F(RestartHelper, AnIdenticalArmDoesNothingAndANewPasswordArmsAgain) {
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    EXPECT_EQ(fdesetupCalls(), 1);
    EXPECT_EQ(ask("arm nobody\nchanged"), "OK\n");
    EXPECT_EQ(fdesetupCalls(), 2);
    EXPECT_NE(readFile(root / "fdesetup.input").find("<string>changed</string>"), std::string::npos);
    EXPECT_TRUE(rightArmed());
}

// When the disk tool fails, the answer is FAIL, yet the record and the rule are armed. A later
// identical arm runs the tool again (2 calls) rather than being skipped as unchanged.
TEST_F(RestartHelper, AFailedDiskArmingStillArmsTheLoginAndIsRetried) {
    writeFile(root / "fdesetup.status", "2\n");
    EXPECT_EQ(ask("arm nobody\nsecret"), "FAIL\n");
    EXPECT_TRUE(veyra_restart_is_armed(nullptr, nullptr));
    EXPECT_TRUE(rightArmed());
    EXPECT_NE(log().find("veyra restart: armed for nobody, filevault skip FAILED\n"), std::string::npos);
    writeFile(root / "fdesetup.status", "0\n");
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    EXPECT_EQ(fdesetupCalls(), 2);
    EXPECT_NE(log().find("veyra restart: armed for nobody, filevault skip on\n"), std::string::npos);
}

// All five XML specials in the password are escaped in the disk tool's input, and the input starts
// with the XML declaration and DOCTYPE.
TEST_F(RestartHelper, EscapesTheDiskArmingInput) {
    EXPECT_EQ(ask("arm nobody\na&b<c>d\"e'f"), "OK\n");
    const std::string input = readFile(root / "fdesetup.input");
    EXPECT_NE(input.find("<key>Username</key><string>nobody</string>"), std::string::npos);
    EXPECT_NE(input.find("<key>Password</key><string>a&amp;b&lt;c&gt;d&quot;e&apos;f</string>"), std::string::npos);
    EXPECT_EQ(input.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist", 0), 0u);

    struct Case {
        std::string password;
        bool built;
    };
    // Escaping expands each '&' to five bytes: 204 of them make 1020 bytes and build, while 205
    // make 1025 and do not. A quote becomes six bytes, so 1023 of them are far over the bound.
    const std::vector<Case> cases = {
        {std::string(1023, 'p'), true},
        {std::string(204, '&'), true},   // 1020 bytes escaped
        {std::string(205, '&'), false},  // 1025
        {std::string(1023, '"'), false},
    };
    // A positive return means the input was built.
    for (const Case& c : cases) {
        char out[2600];
        EXPECT_EQ(veyra_restart_filevault_input("nobody", c.password.c_str(), out, sizeof out) > 0, c.built)
            << c.password.size() << " x " << c.password[0];
    }
    // Growing past the bound through escaping fails the disk arming (and
    // only that): the login step is armed and the answer is FAIL.
    EXPECT_EQ(ask("arm nobody\n" + std::string(300, '<')), "FAIL\n");
    EXPECT_TRUE(rightArmed());
}

// Disarming forgets the record, wipes it and restores the stock steps and tries. The rights tool
// is then called without a user name.
TEST_F(RestartHelper, DisarmForgetsAndWipesTheRecordAndRestoresTheStockRule) {
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    EXPECT_FALSE(veyra_restart_record_is_wiped());
    EXPECT_EQ(ask("disarm\n"), "OK\n");
    EXPECT_FALSE(veyra_restart_is_armed(nullptr, nullptr));
    EXPECT_TRUE(veyra_restart_record_is_wiped());
    EXPECT_EQ(mechanismsOf(right()), mechanismsOf(stockRule));
    EXPECT_EQ(triesOf(right()), 10000u);
    EXPECT_NE(log().find("veyra restart: disarmed\n"), std::string::npos);
    EXPECT_NE(readFile(root / "authdb.calls").find("write system.login.console\n"), std::string::npos);
    // Disarming when nothing is armed still answers OK and changes nothing.
    const std::string before = right();
    // A second disarm with nothing armed still answers OK and leaves the rule byte for byte
    // unchanged.
    EXPECT_EQ(ask("disarm"), "OK\n");
    EXPECT_EQ(right(), before);
}

// After a refused re-arm, the record is forgotten and wiped, and the rule is left stock.
TEST_F(RestartHelper, ARefusedReArmLeavesTheHelperDisarmed) {
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    writeFile(root / "authdb.write-status", "1\n");
    // The right now reads as stock again (someone put it back), and writing
    // the armed one fails: the record is forgotten either way.
    writeFile(root / "authdb.plist", stockRule, 0600);
    EXPECT_EQ(ask("arm nobody\nchanged"), "FAIL\n");
    EXPECT_FALSE(veyra_restart_is_armed(nullptr, nullptr));
    EXPECT_TRUE(veyra_restart_record_is_wiped());
    EXPECT_FALSE(rightArmed());
}

// A rule without the expected console login step makes the arm FAIL. The rule is left untouched,
// and no stock copy is saved.
TEST_F(RestartHelper, LeavesAnUnknownLoginConfigurationAlone) {
    const std::string custom =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>mechanisms</key><array>"
        "<string>other:login</string></array><key>tries</key><integer>3</integer></dict></plist>\n";
    writeFile(root / "authdb.plist", custom, 0600);
    EXPECT_EQ(ask("arm nobody\nsecret"), "FAIL\n");
    EXPECT_EQ(right(), custom);
    EXPECT_FALSE(fs::exists(root / "var/lib/dev.veyra/stock-login-rule.plist"));
}

// With the saved stock rule gone, disarm swaps the step back itself and returns 1; a second call
// finds nothing to do and returns 0.
TEST_F(RestartHelper, DisarmWithoutASavedStockRuleSwapsTheStepBack) {
    EXPECT_EQ(ask("arm nobody\nsecret"), "OK\n");
    fs::remove(root / "var/lib/dev.veyra/stock-login-rule.plist");
    EXPECT_EQ(veyra_restart_disarm(&config), 1);
    EXPECT_EQ(mechanismsOf(right()), mechanismsOf(stockRule));
    EXPECT_EQ(triesOf(right()), 10000u);
    EXPECT_EQ(veyra_restart_disarm(&config), 0);
}

// A marker is valid only if its content is the caller's uid, with an optional line feed, and its
// owner is root. Any other content, owner, an overflowing value or the reserved id makes shutdown
// FAIL.
TEST_F(RestartHelper, AFaceCheckMarkerBlocksArmingAndAllowsOnlyItsUsersShutdown) {
    struct Case {
        const char* name;
        std::string marker;
        mode_t mode;
        uid_t owner;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"the caller's id", "65534\n", 0644, 0, true},  {"without a line feed", "65534", 0644, 0, true},
        {"another user's id", "1\n", 0644, 0, false},   {"owned by the user", "65534\n", 0644, 65534, false},
        {"trailing text", "65534 x\n", 0644, 0, false}, {"the reserved id", "4294967295\n", 0644, 0, false},
        {"too large", "4294967296\n", 0644, 0, false},  {"empty", "", 0644, 0, false},
    };
    // Each case starts from no recorded shutdown, so the check below sees only this case's calls.
    for (const Case& c : cases) {
        fs::remove(root / "shutdown.calls");
        writeMarker(c.marker);
        ::chown((root / "run/dev.veyra.face-check").c_str(), c.owner, 0);
        EXPECT_EQ(ask("shutdown\n"), c.valid ? "OK\n" : "FAIL\n") << c.name;
        EXPECT_EQ(readFile(root / "shutdown.calls"), c.valid ? "-h now\n" : "") << c.name;
        EXPECT_TRUE(fs::exists(root / "run/dev.veyra.face-check")) << c.name;
        // Arming is blocked by any root-owned marker naming a uid, even another user's, though
        // that one allows no shutdown. Serving a request never removes the marker.
        const bool pendingForAnyone = c.valid || c.name == std::string("another user's id");
        EXPECT_EQ(ask("arm nobody\nsecret"), pendingForAnyone ? "FAIL\n" : "OK\n") << c.name;
        // Disarms between cases, so an arm that succeeded does not carry into the next case.
        ask("disarm");
    }
    EXPECT_NE(log().find("veyra restart: face check failed (someone else is at the Mac), shutting down\n"),
              std::string::npos);

    // A link to a good marker is no marker.
    writeFile(root / "good-marker", "65534\n");
    fs::remove(root / "run/dev.veyra.face-check");
    fs::create_symlink(root / "good-marker", root / "run/dev.veyra.face-check");
    EXPECT_EQ(ask("shutdown\n"), "FAIL\n");
}

// ---- Root paths ----

TEST_F(RestartHelper, RefusesALinkOrAFolderOthersCanWriteOnEveryRootPath) {
    // Each case spoils one root-owned path in a fresh installation.
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& root);
    };
    const std::vector<Case> cases = {
        {"configuration folder writable by its group",
         [](const fs::path& r) { ::chmod((r / "usr/local/etc/veyra").c_str(), 0775); }},
        {"configuration folder writable by anyone",
         [](const fs::path& r) { ::chmod((r / "usr/local/etc/veyra").c_str(), 0757); }},
        {"configuration folder a link",
         [](const fs::path& r) {
             fs::rename(r / "usr/local/etc/veyra", r / "usr/local/etc/real");
             fs::create_symlink(r / "usr/local/etc/real", r / "usr/local/etc/veyra");
         }},
        {"configuration folder not root's",
         [](const fs::path& r) { ::chown((r / "usr/local/etc/veyra").c_str(), 65534, 0); }},
        {"requirement a link",
         [](const fs::path& r) {
             fs::rename(r / "usr/local/etc/veyra/restart.requirement", r / "elsewhere");
             fs::create_symlink(r / "elsewhere", r / "usr/local/etc/veyra/restart.requirement");
         }},
        {"requirement writable by its group",
         [](const fs::path& r) { ::chmod((r / "usr/local/etc/veyra/restart.requirement").c_str(), 0664); }},
        {"requirement not root's",
         [](const fs::path& r) { ::chown((r / "usr/local/etc/veyra/restart.requirement").c_str(), 65534, 0); }},
        {"requirement of another form",
         [](const fs::path& r) { writeFile(r / "usr/local/etc/veyra/restart.requirement", "anything\n"); }},
    };
    for (const Case& c : cases) {
        // TearDown then SetUp gives each case a fresh installation; gtest calls TearDown once more
        // at the end.
        TearDown();
        SetUp();
        c.spoil(root);
        // The daemon does not start on such an installation...
        listen();
        // A duplicate descriptor goes to the in-process daemon, so the listener stays open for
        // ask() below.
        const int taken = ::dup(listener);
        // The daemon returns 1 at once, before serving anything.
        EXPECT_EQ(veyra_restart_daemon(&config, taken), 1) << c.name;
        // ...and a daemon already running refuses requests from then on.
        EXPECT_EQ(ask("arm nobody\nsecret"), "FAIL\n") << c.name;
        EXPECT_FALSE(rightArmed()) << c.name;
    }
}

// SetUp does not create the state folder, so the cases that spoil it create it first.
TEST_F(RestartHelper, RefusesToArmThroughAStateFolderOrBundleItCannotTrust) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& root);
    };
    const std::vector<Case> cases = {
        {"state folder a link",
         [](const fs::path& r) {
             fs::create_directories(r / "var/elsewhere");
             fs::create_symlink(r / "var/elsewhere", r / "var/lib/dev.veyra");
         }},
        {"state folder writable by its group",
         [](const fs::path& r) {
             fs::create_directories(r / "var/lib/dev.veyra");
             ::chmod((r / "var/lib/dev.veyra").c_str(), 0770);
         }},
        {"state folder not root's",
         [](const fs::path& r) {
             fs::create_directories(r / "var/lib/dev.veyra");
             ::chown((r / "var/lib/dev.veyra").c_str(), 65534, 0);
         }},
        {"login bundle a link",
         [](const fs::path& r) {
             fs::rename(r / "usr/local/lib/veyra/VeyraLogin.bundle", r / "usr/local/lib/veyra/real.bundle");
             fs::create_symlink(r / "usr/local/lib/veyra/real.bundle", r / "usr/local/lib/veyra/VeyraLogin.bundle");
         }},
        {"login bundle writable by its group",
         [](const fs::path& r) { ::chmod((r / "usr/local/lib/veyra/VeyraLogin.bundle").c_str(), 0775); }},
        {"login bundle missing", [](const fs::path& r) { fs::remove(r / "usr/local/lib/veyra/VeyraLogin.bundle"); }},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        c.spoil(root);
        EXPECT_EQ(ask("arm nobody\nsecret"), "FAIL\n") << c.name;
        EXPECT_FALSE(veyra_restart_is_armed(nullptr, nullptr)) << c.name;
        EXPECT_FALSE(rightArmed()) << c.name;
        // The stock rule must never be written through the link into the other folder.
        EXPECT_FALSE(fs::exists(root / "var/elsewhere/stock-login-rule.plist")) << c.name;
    }
}

// Writing a private file over a link must replace the link, not write through it.
TEST_F(RestartHelper, WritesAPrivateFileFreshAndNeverThroughALink) {
    const fs::path target = root / "target";
    writeFile(target, "keep", 0644);
    const fs::path path = root / "private";
    fs::create_symlink(target, path);
    // The link is removed, not followed.
    ASSERT_EQ(veyra_restart_write_private(path.c_str(), "data", 4), 1);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_EQ(readFile(path), "data");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder it cannot write in leaves nothing behind.
    EXPECT_EQ(veyra_restart_write_private((root / "missing/private").c_str(), "data", 4), 0);
}

// ---- The daemon ----

TEST_F(RestartHelper, StoppingWhileArmedLeavesThePassForRootAlone) {
    // Stopping with SIGTERM while armed writes the user and password for root, 0600. The
    // password's XML-like text survives the round trip through the property list.
    startDaemon();
    ASSERT_EQ(askDaemon("arm nobody\nse<cr>et"), "OK\n");
    EXPECT_EQ(stopDaemon(), 0);
    const fs::path pass = root / "var/lib/dev.veyra/restart-pass.plist";
    struct stat st {};
    ASSERT_EQ(::lstat(pass.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    plist_t list = nullptr;
    const std::string xml = readFile(pass);
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &list);
    ASSERT_NE(list, nullptr);
    char *user = nullptr, *password = nullptr;
    plist_get_string_val(plist_dict_get_item(list, "user"), &user);
    plist_get_string_val(plist_dict_get_item(list, "password"), &password);
    EXPECT_STREQ(user, "nobody");
    EXPECT_STREQ(password, "se<cr>et");
    free(user);
    free(password);
    plist_free(list);
    EXPECT_NE(log().find("veyra restart: stopping while armed, pass written\n"), std::string::npos);
    // The login step stays armed for the next boot.
    EXPECT_TRUE(rightArmed());
}

// In each case no pass file may appear, either in the state folder or through a link. Only the
// spoiled-folder cases log the refusal.
TEST_F(RestartHelper, StoppingLeavesNoPassWhenItMustNot) {
    struct Case {
        const char* name;
        bool arm;
        void (*spoil)(const fs::path& root);
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"not armed", false, [](const fs::path&) {}, nullptr},
        {"the login step put back by someone else", true,
         [](const fs::path& r) { writeFile(r / "authdb.plist", stockRule, 0600); }, nullptr},
        {"the state folder opened to its group", true,
         [](const fs::path& r) { ::chmod((r / "var/lib/dev.veyra").c_str(), 0770); },
         "veyra restart: stopping while armed, pass NOT written\n"},
        {"the state folder replaced by a link", true,
         [](const fs::path& r) {
             fs::rename(r / "var/lib/dev.veyra", r / "var/elsewhere");
             fs::create_symlink(r / "var/elsewhere", r / "var/lib/dev.veyra");
         },
         "veyra restart: stopping while armed, pass NOT written\n"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        startDaemon();
        if (c.arm)
            ASSERT_EQ(askDaemon("arm nobody\nsecret"), "OK\n") << c.name;
        else
            ASSERT_EQ(askDaemon("disarm"), "OK\n") << c.name;
        // The spoiling happens after arming and before stopping, so only the stop sees it.
        c.spoil(root);
        EXPECT_EQ(stopDaemon(), 0) << c.name;
        EXPECT_FALSE(fs::exists(root / "var/lib/dev.veyra/restart-pass.plist")) << c.name;
        EXPECT_FALSE(fs::exists(root / "var/elsewhere/restart-pass.plist")) << c.name;
        if (c.logged) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.name;
        }
        // "pass NOT written" does not contain "pass written", so this catches only a real write.
        EXPECT_EQ(log().find("pass written"), std::string::npos) << c.name;
    }
}

// After arming, the console is changed and the test waits for the daemon to see it. The fake clock
// then jumps 15 s: still armed. Another 1 s (16 s in all) disarms in each case but shutting down.
// The login screen, another uid, logind not answering and an unknown shutdown state all count as
// the user being away.
TEST_F(RestartHelper, DisarmsAfterTheUserIsAwayLongEnoughUnlessTheMachineGoesDown) {
    struct Case {
        const char* name;
        int console;
        unsigned uid;
        int shuttingDown;
        bool disarms;
    };
    const std::vector<Case> cases = {
        {"another user at the console", 1, 1, 0, true},
        {"the login screen", 0, 0, 0, true},
        {"logind not answering", -1, 0, 0, true},
        {"logind not saying whether it shuts down", 0, 0, -1, true},
        {"shutting down", 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        startDaemon();
        ASSERT_EQ(askDaemon("arm nobody\nsecret"), "OK\n") << c.name;
        state->shuttingDown = c.shuttingDown;
        state->consoleUid = c.uid;
        state->consoleResult = c.console;
        // Two polls ensure the daemon saw the new console before the clock moves, so the away time
        // starts from that moment.
        ASSERT_TRUE(waitForConsoleCalls(2)) << c.name;
        state->monotonic += 15000;
        ASSERT_TRUE(waitForConsoleCalls(3)) << c.name;
        EXPECT_TRUE(rightArmed()) << c.name << ": 15 s away";
        state->monotonic += 1000;
        // Once disarmed it stops watching: then the log line is the sign.
        if (c.disarms) {
            EXPECT_TRUE(waitForLog("veyra restart: you logged out, disarmed\n")) << c.name;
        } else {
            // Without a disarm there is no log line, so waiting for more polls gives the daemon
            // time to act.
            ASSERT_TRUE(waitForConsoleCalls(3)) << c.name;
        }
        EXPECT_EQ(rightArmed(), !c.disarms) << c.name;
        EXPECT_EQ(log().find("veyra restart: you logged out, disarmed\n") != std::string::npos, c.disarms) << c.name;
        // Once disarmed, stopping leaves no pass.
        EXPECT_EQ(stopDaemon(), 0);
        // A pass is written on stopping only when it stayed armed.
        EXPECT_EQ(fs::exists(root / "var/lib/dev.veyra/restart-pass.plist"), !c.disarms) << c.name;
    }
}

// Two 15 s spans away, with the user seen in between, do not disarm: the away time restarts when
// the user comes back.
TEST_F(RestartHelper, ComingBackInTimeKeepsItArmed) {
    startDaemon();
    ASSERT_EQ(askDaemon("arm nobody\nsecret"), "OK\n");
    state->consoleUid = 1;
    ASSERT_TRUE(waitForConsoleCalls(2));
    state->monotonic += 15000;
    ASSERT_TRUE(waitForConsoleCalls(2));
    state->consoleUid = 65534;
    ASSERT_TRUE(waitForConsoleCalls(2));
    state->consoleUid = 1;
    ASSERT_TRUE(waitForConsoleCalls(2));
    state->monotonic += 15000;
    ASSERT_TRUE(waitForConsoleCalls(3));
    EXPECT_TRUE(rightArmed());
}

// The silent peer connects first and is held for up to 1500 ms. The 24 peers after it are each
// answered in turn, every third one "reboot" and so FAIL, and the daemon still serves an arm
// afterwards.
TEST_F(RestartHelper, ServesManyPeersOneAfterAnotherPastASilentOne) {
    config.receive_ms = 1500;
    startDaemon();
    auto silent = startClient("", "nobody", client, true);
    // Gives the silent peer time to be queued ahead of the others.
    std::this_thread::sleep_for(100ms);
    std::vector<std::pair<pid_t, int>> others;
    for (int i = 0; i < 24; i++) others.push_back(startClient(i % 3 == 0 ? "reboot\n" : "disarm\n", "nobody", client));
    // The silent peer gets its FAIL once its time is up; everyone else an
    // answer of their own.
    EXPECT_EQ(finishClient(silent).text, "FAIL\n");
    for (int i = 0; i < 24; i++) EXPECT_EQ(finishClient(others[i]).text, i % 3 == 0 ? "FAIL\n" : "OK\n") << i;
    EXPECT_EQ(askDaemon("arm nobody\nsecret"), "OK\n");
}

// Unarmed with a 300 ms idle limit, the daemon exits by itself with status 0 within 10 s of real
// time. Armed, it is still running after 900 ms.
TEST_F(RestartHelper, EndsWhenIdleOnlyWhileNotArmed) {
    config.idle_exit_ms = 300;
    startDaemon();
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; i++) {
        ended = ::waitpid(daemonPid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ended, daemonPid);
    daemonPid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    startDaemon();
    ASSERT_EQ(askDaemon("arm nobody\nsecret"), "OK\n");
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(::waitpid(daemonPid, &status, WNOHANG), 0);
}

// ---- The boot check ----

struct BootCase {
    // Case name, printed with failures.
    const char* name;
    // "owned-by-user" makes a valid-looking marker that is chowned to nobody.
    std::string marker;  // empty: none
    // With consoleUid, the console as the boot check sees it.
    int console;         // 1 the user, 0 the login screen
    unsigned consoleUid;
    // The text put in lock.status; "127" also removes the lock helper, so it cannot run.
    const char* lockStatus;  // exit status of the lock helper, or null
    // The fake wall clock is moved ahead by this many seconds, which makes the marker that much
    // older.
    long long markerAge;     // seconds before the check starts
    // The reason expected in the shutdown log line, or null when no shutdown is expected.
    const char* shutdownReason;
    // Whether the marker should still exist after the check.
    bool markerLeft;
    // Whether the login rule should be back to stock after the check.
    bool disarmed;
};

// Decisions seen in the cases: with no marker, the login screen disarms and a user keeps it armed.
// A valid marker with a failed lock shuts down and leaves the marker. A passed check, an absent
// user or a stale marker (120 s) removes it without shutting down. A marker that is not root's
// counts as none.
TEST_F(RestartHelper, BootCheckDecisions) {
    const std::vector<BootCase> cases = {
        {"no marker, the login screen", "", 0, 0, nullptr, 0, nullptr, false, true},
        {"no marker, someone logged in", "", 1, 65534, nullptr, 0, nullptr, false, false},
        {"the user unlocks", "65534\n", 1, 65534, "0", 0, nullptr, false, false},
        {"the lock never takes", "65534\n", 1, 65534, "3", 0, "no face check in time", true, false},
        {"the lock breaks", "65534\n", 1, 65534, "1", 0, "the screen lock did not hold", true, false},
        {"the lock helper cannot run", "65534\n", 1, 65534, "127", 0, "the screen lock did not hold", true, false},
        {"the user never comes", "65534\n", 1, 1, "0", 0, nullptr, false, false},
        {"the marker is old", "65534\n", 1, 65534, "0", 120, nullptr, false, false},
        {"a marker not root's counts as none", "owned-by-user", 0, 0, nullptr, 0, nullptr, true, true},
    };
    for (const BootCase& c : cases) {
        TearDown();
        SetUp();
        // Each case starts armed, through a request served in this process.
        ASSERT_EQ(ask("arm nobody\nsecret"), "OK\n");
        ASSERT_TRUE(rightArmed());
        // The boot check runs the fake lock helper as a child process, so the fake sleeps also
        // wait a little real time.
        state->realSleepMs = 1;
        state->consoleResult = c.console;
        state->consoleUid = c.consoleUid;
        if (c.lockStatus) writeFile(root / "lock.status", std::string(c.lockStatus) + "\n");
        if (c.lockStatus && std::string(c.lockStatus) == "127")
            fs::remove(root / "usr/local/lib/veyra/veyra-restart-helper");
        if (c.marker == "owned-by-user") {
            writeMarker("65534\n");
            ::chown((root / "run/dev.veyra.face-check").c_str(), 65534, 0);
        } else if (!c.marker.empty()) {
            writeMarker(c.marker);
        }
        // Setting the wall clock ahead makes the freshly written marker look markerAge seconds
        // old.
        state->wall = static_cast<long long>(::time(nullptr)) + c.markerAge;

        // The check returns 0 in every case.
        EXPECT_EQ(veyra_restart_boot_check(&config), 0) << c.name;

        const std::string shutdowns = readFile(root / "shutdown.calls");
        // A failed face check calls shutdown with "-h now" and logs the reason.
        if (c.shutdownReason) {
            EXPECT_EQ(shutdowns, "-h now\n") << c.name;
            EXPECT_NE(
                log().find(std::string("veyra restart: face check failed (") + c.shutdownReason + "), shutting down\n"),
                std::string::npos)
                << c.name;
        } else {
            EXPECT_EQ(shutdowns, "") << c.name;
        }
        EXPECT_EQ(fs::exists(root / "run/dev.veyra.face-check"), c.markerLeft) << c.name;
        EXPECT_EQ(rightArmed(), !c.disarmed) << c.name;
        // The check passes only with a fresh marker, the marker's user at the console and a lock
        // helper that exits 0.
        const bool passed = c.lockStatus && std::string(c.lockStatus) == "0" && c.consoleUid == 65534 &&
                            c.markerAge == 0 && !c.marker.empty();
        EXPECT_EQ(log().find("veyra restart: face check passed\n") != std::string::npos, passed) << c.name;
        // A root-owned marker holds the display once.
        if (!c.marker.empty() && c.marker != "owned-by-user") {
            EXPECT_EQ(state->displayHeld, 1) << c.name;
        }
        if (passed) {
            // The lock helper is run with "lock" and the marker's uid.
            EXPECT_EQ(readFile(root / "lock.calls"), "lock 65534\n") << c.name;
        }
    }
}

// With no marker and a user at the console, the check waits exactly 45000 ms of fake time before
// giving up.
TEST_F(RestartHelper, BootCheckWaitsFortyFiveSecondsForTheMarker) {
    state->consoleResult = 1;
    const long long start = state->monotonic;
    EXPECT_EQ(veyra_restart_boot_check(&config), 0);
    EXPECT_EQ(state->monotonic - start, 45000);
}

// ---- The lock helper ----

TEST_F(RestartHelper, LockHelperOutcomes) {
    struct Case {
        const char* name;
        const char* uid;
        int lockResult;
        int lockedAfter;
        int unlockedAfter;
        int status;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"locked, then unlocked on the console", "65534", 0, 2, 10, 0, true},
        {"no session to lock", "65534", -1, 0, -1, 2, false},
        {"the lock call fails", "65534", -2, 0, -1, 3, false},
        {"never shows as locked", "65534", 0, -1, -1, 3, false},
        {"locked on the thirtieth look", "65534", 0, 29, 40, 0, true},
        {"not locked in thirty looks", "65534", 0, 30, 40, 3, false},
        {"root", "0", 0, 0, 5, 2, false},
        {"no such user", "3999999999", 0, 0, 5, 2, false},
        {"not a number", "65534x", 0, 0, 5, 2, false},
        {"negative", "-1", 0, 0, 5, 2, false},
        {"empty", "", 0, 0, 5, 2, false},
    };
    for (const Case& c : cases) {
        // The log is removed each case, so the log check sees only this call's line or nothing.
        fs::remove(root / "helper.log");
        // The poll count restarts at 0, so lockedAfter and unlockedAfter count from this call.
        state->statePolls = 0;
        state->lockResult = c.lockResult;
        state->lockedAfterPolls = c.lockedAfter;
        state->unlockedAfterPolls = c.unlockedAfter;
        EXPECT_EQ(veyra_restart_lock(&config, c.uid), c.status) << c.name;
        EXPECT_EQ(log() == "veyra restart: screen locked for the face check\n", c.logged) << c.name;
    }
}

// ---- The program itself ----

// The real program on a temporary root, started the way its socket unit
// starts it.
TEST_F(RestartHelper, TheProgramTakesItsSocketFromSystemdAndKeepsItsCommandLine) {
    // The tool binds the socket with -l and starts the program with the root as its argument,
    // handing over the listening socket.
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (::access(activate, X_OK) != 0) {
        // Under CI the missing tool fails the test instead of skipping it.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "systemd-socket-activate is missing (the systemd package has it)";
        GTEST_SKIP() << "systemd-socket-activate is missing";
    }
    // The program takes the root to work under as its first argument.
    const std::string program = VEYRA_RESTART_TESTROOT, rootText = root.string(), socketText = socketPath().string();
    const pid_t helper = ::fork();
    if (helper == 0) {
        // The child's output is sent to /dev/null, so the program's messages do not mix with the
        // test's.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const char* argv[] = {activate, "-l", socketText.c_str(), program.c_str(), rootText.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // Stored as daemonPid, so stopDaemon and TearDown end it with SIGTERM.
    daemonPid = helper;  // stopped with SIGTERM like the daemon
    // Waits up to 5 s of real time for the socket to appear.
    for (int i = 0; i < 500 && !fs::exists(socketPath()); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socketPath()));
    // The unit's socket mode.
    ::chmod(socketPath().c_str(), 0666);

    // Root's name is refused, nobody's is armed, and stopping leaves the pass.
    EXPECT_EQ(askDaemon("arm root\nsecret"), "FAIL\n");
    EXPECT_EQ(askDaemon("arm nobody\nsecret"), "OK\n");
    EXPECT_TRUE(rightArmed());
    EXPECT_EQ(stopDaemon(), 0);
    EXPECT_TRUE(fs::exists(root / "var/lib/dev.veyra/restart-pass.plist"));

    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // "lock 0" and "lock" without a uid both exit 2. "disarm" exits 0 both times, even when
    // nothing is left to disarm.
    const std::vector<Case> cases = {
        {{"lock", "0"}, 2},
        {{"lock"}, 2},
        {{"disarm"}, 0},
        {{"disarm"}, 0},
    };
    for (const Case& c : cases) {
        // Each case runs the program with the root, then the case's words.
        std::vector<const char*> argv = {program.c_str(), rootText.c_str()};
        for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only standard error is silenced.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 2);
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        // The exit status checked below comes from reaping the child.
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << c.arguments[0];
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.arguments[0];
    }
    // "disarm" put the stock login step back and took the pass away.
    EXPECT_FALSE(rightArmed());
    // After the disarm cases, the stock steps are back and the pass file is gone.
    EXPECT_EQ(mechanismsOf(right()), mechanismsOf(stockRule));
    EXPECT_FALSE(fs::exists(root / "var/lib/dev.veyra/restart-pass.plist"));
}

}  // namespace
