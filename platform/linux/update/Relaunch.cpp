// Starting the new version and knowing that it started. The new instance
// is told, in VEYRA_UPDATE_STARTED_FILE, the name of a file in a private
// folder of the old instance's, and creates it once its launch has begun;
// the old instance waits for that file, not merely for the program to be
// spawned, and treats the program's end (it died) or silence as a failed
// start. A file rather than an inherited pipe, because the application
// lets go of every descriptor it did not open itself as its first act.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"

extern char** environ;

namespace {

constexpr const char* startedVariable = "VEYRA_UPDATE_STARTED_FILE";
constexpr char startedLine[] = "started\n";

}  // namespace

std::optional<std::string> openNewInstance(const std::filesystem::path& bundle,
                                           const std::vector<std::string>& arguments, std::chrono::milliseconds bound) {
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    std::string folder = (temporary / "VeyraStart-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return std::string("cannot make a folder: ") + std::strerror(errno);
    const std::filesystem::path marker = std::filesystem::path(folder) / "started";

    const std::string program = (bundle / "bin" / "veyra").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    const std::string prefix = std::string(startedVariable) + "=";
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    env.push_back(prefix + marker.string());
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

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
    const int failed = posix_spawn(&pid, program.c_str(), nullptr, &attributes, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attributes);
    if (failed) {
        std::filesystem::remove_all(folder, error);
        return "cannot start " + program + ": " + std::strerror(failed);
    }

    const auto said = [&] {
        std::ifstream in(marker);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str() == startedLine;
    };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false, started = false;
    while (!started && !ended && std::chrono::steady_clock::now() < deadline) {
        started = said();
        int status = 0;
        if (!started && ::waitpid(pid, &status, WNOHANG) == pid) {
            // It may have written the file just before it ended.
            started = said();
            ended = true;
        }
        if (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove_all(folder, error);
    if (started) return std::nullopt;
    if (ended) return std::string("it ended before its start-up");

    // A copy that did not start must not come to life later from a bundle
    // that is about to be taken away.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "it did not reach its start-up within " + std::to_string(bound.count() / 1000) + " s";
}

void Updater::announceStarted() {
    const char* named = std::getenv(startedVariable);
    if (!named) return;
    const std::string path = named;
    ::unsetenv(startedVariable);
    // Created, never followed or overwritten: the name is the old
    // instance's to give, in its own private folder.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, startedLine, sizeof startedLine - 1);
    (void)written;
    ::close(fd);
}
