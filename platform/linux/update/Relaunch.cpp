// Starting the new version and knowing that it started. The new instance
// inherits the write end of a pipe, named by VEYRA_UPDATE_STARTED_FD, and
// writes one line on it once its launch has begun; the old instance waits
// for that line, not merely for the program to be spawned, and treats an
// early end of the pipe (the program died) or silence as a failed start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"

extern char** environ;

namespace {

constexpr const char* startedVariable = "VEYRA_UPDATE_STARTED_FD";
constexpr int childPipe = 100;
constexpr char startedLine[] = "started\n";

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> openNewInstance(const std::filesystem::path& bundle,
                                           const std::vector<std::string>& arguments, std::chrono::milliseconds bound) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);

    const std::string program = (bundle / "bin" / "veyra").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, startedVariable, std::strlen(startedVariable)) != 0) env.emplace_back(*e);
    env.push_back(std::string(startedVariable) + "=" + std::to_string(childPipe));
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], childPipe);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own session: the new version must outlive this process and
    // whatever terminal or group it was started from.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &files, &attributes, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (failed) {
        ::close(fds[0]);
        return "cannot start " + program + ": " + std::strerror(failed);
    }

    std::string heard;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    while (heard.find('\n') == std::string::npos && !ended) {
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[64];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            ended = true;
        else
            heard.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (heard == startedLine) return std::nullopt;

    // A copy that did not start must not come to life later from a bundle
    // that is about to be taken away.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) return "it ended before its start-up";
    return "it did not reach its start-up within " + std::to_string(bound.count() / 1000) + " s";
}

void Updater::announceStarted() {
    const char* named = std::getenv(startedVariable);
    if (!named) return;
    const std::string text = named;
    ::unsetenv(startedVariable);
    char* end = nullptr;
    const long fd = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || fd < 3 || fd > 1023) return;
    // Only a pipe is written to: the variable may have leaked into a
    // process that holds something else under that number.
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    const ssize_t written = ::write(static_cast<int>(fd), startedLine, sizeof startedLine - 1);
    (void)written;
    ::close(static_cast<int>(fd));
}
