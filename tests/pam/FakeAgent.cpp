/*
 * Starts the test agent program as a child in a process group of its own, hands it the requested
 * behaviour through a fully replaced environment, and waits for it to print "ready" before the
 * constructor returns. Reply chunks travel hex-encoded and comma-separated, so any bytes,
 * including commas and zero bytes, survive the environment. The record file is read as
 * zero-terminated entries, one per connection: requests() keeps the non-empty ones and
 * connections() counts them all. The destructor kills the whole group and removes the socket and
 * record files; the constructor also calls it by hand when the start fails.
 */
#include "tests/pam/FakeAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Two lowercase digits per byte, e.g. "OK\n" becomes "4f4b0a"; iterating as unsigned char keeps a
// byte such as 0xff from sign-extending into "ffffffff".
std::string hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    return text;
}

}  // namespace

std::filesystem::path FakeAgent::program() { return VEYRA_TEST_AGENT; }

FakeAgent::FakeAgent(std::filesystem::path socket, Behaviour behaviour) : socket_(std::move(socket)) {
    // mkstemp replaces the six X's in place, so `record` then holds the real name.
    char record[] = "/tmp/veyra-agent-record-XXXXXX";
    const int recordFd = ::mkstemp(record);
    // The 0666 mode that follows lets the agent write the record even when Behaviour::user runs it
    // as another user.
    if (recordFd < 0) throw std::runtime_error("no record file");
    ::fchmod(recordFd, 0666);
    ::close(recordFd);
    record_ = record;

    // Chunks are joined with commas after hex encoding, e.g. {"O", "K\n"} gives "4f,4b0a"; an
    // empty reply list gives an empty variable.
    std::string reply;
    for (const std::string& chunk : behaviour.reply) {
        if (!reply.empty()) reply += ',';
        reply += hex(chunk);
    }
    // execve receives only these variables plus Behaviour::environment, so the agent sees nothing
    // of this process's environment unless a case adds it.
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "VEYRA_TEST_AGENT_REPLY=" + reply,
        "VEYRA_TEST_AGENT_GAP_MS=" + std::to_string(behaviour.gap.count()),
        "VEYRA_TEST_AGENT_READ=" + std::string(behaviour.readRequest ? "1" : "0"),
        "VEYRA_TEST_AGENT_HOLD=" + std::string(behaviour.holdOpen ? "1" : "0"),
        "VEYRA_TEST_AGENT_DUMPABLE=" + std::string(behaviour.dumpable ? "1" : "0"),
        "VEYRA_TEST_AGENT_FORK=" + std::string(behaviour.childAnswers ? "1" : "0"),
        "VEYRA_TEST_AGENT_RECORD=" + record_.string(),
    };
    // An impostor case leaves this out, so the agent listens nowhere; the impostor program gets
    // the socket path as its argument instead.
    if (!behaviour.impostor) environment.push_back("VEYRA_TEST_AGENT_SOCKET=" + socket_.string());
    environment.insert(environment.end(), behaviour.environment.begin(), behaviour.environment.end());
    std::vector<std::string> arguments;
    // With an impostor, argv[0] is the impostor program, and the agent path follows it as an
    // argument.
    if (behaviour.impostor) arguments = {VEYRA_IMPOSTOR, socket_.string()};
    arguments.push_back((behaviour.copy.empty() ? program() : behaviour.copy).string());
    arguments.insert(arguments.end(), behaviour.arguments.begin(), behaviour.arguments.end());

    // These pointers point into `arguments` and `environment`, which must not change again before
    // execve.
    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    for (std::string& e : environment) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int ready[2];
    // Both ends close on exec; dup2 gives the child's stdout a copy without that flag, so the
    // agent's stdout is the only write end that survives exec and carries "ready".
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(ready[1], STDOUT_FILENO);
        // setgid comes before setuid because once the uid is dropped the process may no longer
        // change its group; any failure exits with 126 so the parent sees no "ready".
        if (behaviour.user && (::setgid(*behaviour.user) != 0 || ::setuid(*behaviour.user) != 0)) ::_exit(126);
        // The user namespace is made after the user change, so it belongs to that user.
        if (behaviour.userNamespace && ::unshare(CLONE_NEWUSER) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    // Waits up to 20 s for exactly five bytes; `line` has six, so the sixth stays zero and the
    // comparison reads a terminated string.
    pollfd wait{ready[0], POLLIN, 0};
    char line[6] = {};
    const bool started = pid_ > 0 && ::poll(&wait, 1, 20000) == 1 && ::read(ready[0], line, 5) == 5;
    ::close(ready[0]);
    if (!started || std::string(line) != "ready") {
        // A constructor that throws never has its destructor run, so the child is killed and the
        // files removed here first.
        this->~FakeAgent();
        throw std::runtime_error("the test agent did not start at " + socket_.string());
    }
}

// The negative pid kills the whole group, including children that kept the socket; the agent
// itself is killed again and reaped, then pid_ = -1 makes a second call leave processes alone.
FakeAgent::~FakeAgent() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ::unlink(socket_.c_str());
    if (!record_.empty()) ::unlink(record_.c_str());
    record_.clear();
}

// Splits the file at zero bytes; bytes after the last zero are not returned, e.g. "a\0\0b" gives
// {"a", ""}.
std::vector<std::string> FakeAgent::recorded() const {
    std::ifstream in(record_, std::ios::binary);
    const std::string all(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> entries;
    std::size_t from = 0;
    for (std::size_t end; (end = all.find('\0', from)) != std::string::npos; from = end + 1)
        entries.push_back(all.substr(from, end - from));
    return entries;
}

// An empty entry is a connection that sent nothing, so only non-empty entries count as requests.
std::vector<std::string> FakeAgent::requests() const {
    std::vector<std::string> found;
    for (std::string& entry : recorded())
        if (!entry.empty()) found.push_back(std::move(entry));
    return found;
}

// Counts every entry, empty ones included, so a client that connected and sent nothing still
// counts.
int FakeAgent::connections() const { return static_cast<int>(recorded().size()); }
