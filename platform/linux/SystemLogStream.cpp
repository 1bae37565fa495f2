/*
 * Runs a log-reading program as a child and hands its standard output, chunk by chunk, to a
 * callback on a thread of its own. start turns the given text into an argument list, spawns the
 * program in a new process group with its output on a pipe, and starts a reader that polls that
 * pipe alongside a wake pipe. stop closes the wake pipe's writing end so the reader leaves, joins
 * it, then signals the whole group and reaps the child; pid_ tells whether a child is running, so
 * start and stop alternate. systemLogStream fills the arguments with a journalctl follow command
 * whose grep pattern matches the text literally.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/ProgramOutput.h"

extern char** environ;

namespace {

class ProgramOutputStream : public SystemLogStream {
public:
    explicit ProgramOutputStream(std::function<std::vector<std::string>(const std::string&)> command)
        : command_(std::move(command)) {}
    ~ProgramOutputStream() override { stop(); }

    std::optional<VeyraError> start(const std::string& text, Chunk chunk) override {
        // pid_ goes back to -1 only in stop, so a second start without a stop is refused.
        if (pid_ > 0) return VeyraError("the log reader is already running");
        const std::vector<std::string> arguments = command_(text);
        // Checked before any pipe is made, so an empty command leaves nothing to close.
        if (arguments.empty()) return VeyraError("no log reader");

        int output[2];
        // O_CLOEXEC keeps every pipe end out of the child; only the dup2 copy on standard output,
        // which does not carry the flag, survives exec.
        if (::pipe2(output, O_CLOEXEC) != 0) return VeyraError(std::strerror(errno));
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            // Saved before the closes, which may change errno.
            const int error = errno;
            ::close(output[0]);
            ::close(output[1]);
            return VeyraError(std::strerror(error));
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The application ignores broken pipes and may block signals on
        // its threads; the reader gets the defaults back.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
        // lets stop reach the program's descendants through -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // argv[0] serves as both path and program name, and posix_spawn does not search PATH, so
        // the command's first element must be a full path; the result is an error number, not
        // errno.
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(output[1]);
        if (spawned != 0) {
            ::close(output[0]);
            closeWake();
            return VeyraError(arguments[0] + ": " + std::strerror(spawned));
        }

        pid_ = pid;
        // The thread captures the descriptor numbers by value and owns the output's reading end,
        // closing it when it leaves.
        reader_ = std::thread([fd = output[0], wake = wake_[0], chunk = std::move(chunk)] {
            char buffer[4096];
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                // Closing the wake writer makes its reading end report, so the reader leaves even
                // with output still pending.
                if (fds[1].revents != 0) break;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                chunk(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            ::close(fd);
        });
        return std::nullopt;
    }

    void stop() override {
        if (pid_ <= 0) return;
        // Closing the wake pipe's writing end ends the reader even when some
        // descendant of the program still holds the output open.
        ::close(wake_[1]);
        wake_[1] = -1;
        // Joined before closeWake, so wake_[0] stays open while the reader still polls it.
        reader_.join();
        ::kill(-pid_, SIGTERM);
        // Retried only on EINTR; reaping keeps the child from lingering as a zombie.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        closeWake();
    }

private:
    // Safe to call twice: each end is closed only while still open, then marked -1.
    void closeWake() {
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    std::function<std::vector<std::string>(const std::string&)> command_;
    pid_t pid_ = -1;
    int wake_[2] = {-1, -1};
    std::thread reader_;
};

// journalctl's --grep takes a regular expression; every ASCII character that
// is not a letter or digit is escaped so the text is matched as it stands
// (bytes of other characters are left whole).
std::string literalPattern(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x80 || std::isalnum(byte);
        if (!plain) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace

std::unique_ptr<SystemLogStream> programOutputStream(
    std::function<std::vector<std::string>(const std::string& text)> command) {
    return std::make_unique<ProgramOutputStream>(std::move(command));
}

// New messages only, from every program, one short line each ("<time> <host>
// <program>[<pid>]: <message>"), those that contain the text.
std::unique_ptr<SystemLogStream> systemLogStream() {
    return programOutputStream([](const std::string& text) {
        return std::vector<std::string>{"/usr/bin/journalctl",
                                        "--follow",
                                        "--lines=0",
                                        "--quiet",
                                        "--no-pager",
                                        "--output=short",
                                        "--case-sensitive=yes",
                                        "--grep=" + literalPattern(text)};
    });
}
