#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Starting the programs of a machine test as root or as a throwaway user:
// each in a process group of its own so it can be ended with whatever it
// started, optionally inside a login session's cgroup, and optionally gone
// with the test process however it ends.
namespace TestProcess {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whom a program runs as, copied out of the password database's own buffer.
struct Identity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path home;
};

inline std::optional<Identity> identityOf(const char* name) {
    const passwd* entry = ::getpwnam(name);
    if (!entry) return std::nullopt;
    return Identity{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

// What a program gets: its arguments and environment, and whom it runs as
// (root when no user is given).
struct Launch {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::optional<Identity> user;
    fs::path folder = "/";
    int output = -1;       // standard output and error, or /dev/null
    int input = -1;        // standard input, or /dev/null
    int descriptor3 = -1;  // passed on as descriptor 3
    // A cgroup's "cgroup.procs": the program joins that group before it
    // starts, the way a login session's processes belong to it.
    fs::path cgroup;
    // Killed when the test process ends, however it ends.
    bool dieWithTest = false;
};

inline pid_t launch(const Launch& what) {
    std::vector<char*> argv, envp;
    for (const std::string& a : what.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : what.environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;

    ::setpgid(0, 0);
    if (!what.cgroup.empty()) {
        const int group = ::open(what.cgroup.c_str(), O_WRONLY | O_CLOEXEC);
        if (group < 0 || ::write(group, "0", 1) != 1) ::_exit(125);
        ::close(group);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(what.input >= 0 ? what.input : null, STDIN_FILENO);
    ::dup2(what.output >= 0 ? what.output : null, STDOUT_FILENO);
    ::dup2(what.output >= 0 ? what.output : null, STDERR_FILENO);
    if (what.descriptor3 >= 0) ::dup2(what.descriptor3, 3);
    for (int fd = what.descriptor3 >= 0 ? 4 : 3; fd < 1024; ++fd) ::close(fd);
    if (what.user) {
        if (::initgroups(what.user->name.c_str(), what.user->gid) != 0 || ::setgid(what.user->gid) != 0 ||
            ::setuid(what.user->uid) != 0)
            ::_exit(126);
    }
    // After the change of user, which clears it.
    if (what.dieWithTest) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
    }
    if (::chdir(what.folder.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Ends the group that `group` leads and reaps its leader.
inline void end(pid_t& group, int signal = SIGKILL) {
    if (group <= 0) return;
    ::kill(-group, SIGCONT);
    ::kill(-group, signal);
    ::waitpid(group, nullptr, 0);
    group = -1;
}

// Reaps the child if it has ended; true when it has.
inline bool ended(pid_t pid) {
    if (pid <= 0) return true;
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

struct Outcome {
    int status = -1;  // the exit status; -1 when it did not end in time
    std::string output;
};

// Runs the program to its end with `input` on its standard input; ends it
// after `limit`.
inline Outcome runToEnd(Launch what, const std::string& input = "", std::chrono::seconds limit = 60s) {
    Outcome run;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return run;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return run;
    }
    what.input = in[0];
    what.output = out[1];
    pid_t pid = launch(what);
    ::close(in[0]);
    ::close(out[1]);
    // Small enough for the pipe: written at once, then the end of input.
    // A program that ended without reading it must not end the test by
    // SIGPIPE: the signal is held back for the write and then dropped.
    sigset_t brokenPipe, before;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0 && errno == EPIPE) {
        const timespec now{0, 0};
        ::sigtimedwait(&brokenPipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        const int readable = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (readable < 0 && errno == EINTR) continue;
        if (readable <= 0) {
            end(pid);
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

// Whether `name` has an owner on the session bus that `as` (its user and
// environment) talks to. NameHasOwner starts nothing, where a call to an
// unowned name would have the bus start a program of its own for it.
inline bool sessionNameOwned(Launch as, const std::string& name) {
    as.arguments = {"/usr/bin/gdbus",
                    "call",
                    "--session",
                    "--dest",
                    "org.freedesktop.DBus",
                    "--object-path",
                    "/org/freedesktop/DBus",
                    "--method",
                    "org.freedesktop.DBus.NameHasOwner",
                    name};
    as.descriptor3 = -1;
    as.dieWithTest = false;
    return runToEnd(std::move(as), "", 10s).output.find("true") != std::string::npos;
}

// The file's bytes, as many as could be read: a file under /proc of a
// process that just ended reads as empty or cut short, never as an error.
inline std::string read(const fs::path& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

inline std::string firstLine(const fs::path& file) {
    const std::string text = read(file);
    return text.substr(0, text.find('\n'));
}

// A process that still runs (a zombie no longer does).
inline bool running(pid_t pid) {
    const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// What a pid file of a test holds: the process id and its start time, so
// that a later run never signals a process that merely got the same id.
inline std::string pidNote(pid_t pid) {
    const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    std::string start;
    if (close != std::string::npos) {
        // Field 22, the 20th after the closing parenthesis.
        std::size_t at = close + 2;
        for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at) + 1;
        if (at != std::string::npos && at != 0) start = stat.substr(at, stat.find(' ', at) - at);
    }
    return std::to_string(pid) + " " + start + "\n";
}

// The process a note names, when it still runs; -1 otherwise.
inline pid_t notedProcess(const fs::path& note) {
    const std::string line = firstLine(note);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || line.find_first_not_of("0123456789") != space) return -1;
    const pid_t pid = std::stoi(line.substr(0, space));
    return pidNote(pid) == line + "\n" && running(pid) ? pid : -1;
}

// Processes running as `uid`, found through /proc.
inline std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) found.push_back(std::stoi(name));
    }
    return found;
}

inline void killProcessesOf(uid_t uid) {
    for (const pid_t pid : processesOf(uid)) ::kill(pid, SIGKILL);
}

// The running children of `parent` whose command name is `comm`.
inline std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat[close + 2] == 'Z') continue;
        if (std::stoi(stat.substr(close + 4)) != parent) continue;
        if (firstLine(entry.path() / "comm") == comm) found.push_back(std::stoi(name));
    }
    return found;
}

// Launches `what` with a pipe as its descriptor 3 and reads the one line the
// program writes there once it is ready (Xvfb's display number, a bus's
// address), for up to `limit`; `line` stays empty when none came.
// `launched` hears of the process before the wait, to note it down where a
// killed run's clean-up finds it. False when no pipe could be made.
inline bool launchForLine(Launch what, pid_t& pid, std::string& line, std::chrono::milliseconds limit,
                          const std::function<void(pid_t)>& launched = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    what.descriptor3 = ready[1];
    pid = launch(what);
    ::close(ready[1]);
    if (launched) launched(pid);
    line.clear();
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, static_cast<int>(limit.count())) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(ready[0]);
    return true;
}

}  // namespace TestProcess
