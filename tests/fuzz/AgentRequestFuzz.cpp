// The agent socket's request line, through the real server on a real Unix
// socket: whatever a peer sends, the server answers with exactly one verdict
// line, last, and approves only a well-formed "verify" (or a passed "test")
// that it was given by the right user.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/Store.h"
#include "app/sudo/SocketServer.h"

namespace {

// Every check matches at once, every enrolment finds no face: the fuzzer is
// after the request line, not the verifier.
class Matches : public SocketServer::FaceChecker {
public:
    std::optional<Embedding> check(double, Verifier::Cancel cancel, Verifier::EventHandler event,
                                   Verifier::Report report) override {
        if (event) event(Verifier::Event::recognized);
        if (report) report(0.9f, 0.3f);
        if (cancel && cancel()) return std::nullopt;
        return Embedding{1, 0};
    }
    std::optional<std::vector<Embedding>> enroll(Verifier::Ticks) override { return std::nullopt; }
};

// This process is the peer of every request and the application in front.
class SelfInFront : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override {
        return RunningApplication{static_cast<int>(::getpid()), "fuzzer"};
    }
};

class NoParents : public ProcessTree {
public:
    std::optional<int> parentOf(int) const override { return std::nullopt; }
};

class NoPrompt : public SocketServer::Prompt {
public:
    void show(const std::string&, const std::string&, const std::string&) override {}
    void recognized() override {}
    void hide(bool) override {}
};

std::filesystem::path home;
std::shared_ptr<SocketServer> server;

void fail(const char* what, const std::string& answer) {
    std::fprintf(stderr, "agent request: %s; the answer was:\n%s\n", what, answer.c_str());
    std::abort();
}

// The answer, or nothing when the connection was reset.
std::optional<std::string> ask(std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Store::socketPath().native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("cannot connect", "");
    // Long enough for a loaded machine; an answer that never comes is a fault.
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // A peer that went quiet ends its line with the end of the stream.
    [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[512];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
    const int error = errno;
    ::close(fd);
    if (n < 0 && error == ECONNRESET) return std::nullopt;
    if (n < 0) fail("no answer in time", answer);
    return answer;
}

bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The command as a peer meant it: the bytes before the first space, within
// the first line.
bool asks(std::string_view request, std::string_view command) {
    request = request.substr(0, request.find('\n'));
    return request.substr(0, request.find(' ')) == command;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The server logs every verdict to standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    std::string name = (std::filesystem::temp_directory_path() / "veyra-fuzz-agent-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    home = name;
    Store::useHome(home);
    std::atexit([] {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });

    SocketServer::Setup setup;
    setup.socketPath = Store::socketPath();
    setup.faces = std::make_shared<Matches>();
    setup.isLocked = [] { return false; };
    setup.workspace = std::make_shared<SelfInFront>();
    setup.processes = std::make_shared<NoParents>();
    setup.prompt = std::make_shared<NoPrompt>();
    setup.ownUserId = ::geteuid();
    setup.rootUserId = ::geteuid();
    // Every request ends with the end of its stream, so the time-out only
    // has to outlast a loaded machine: one that cut a request short would
    // leave bytes unread and reset the connection.
    setup.requestTimeout = std::chrono::seconds(30);
    server = SocketServer::make(std::move(setup));
    server->start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    // The server reads one line of at most maxRequestBytes bytes.
    std::string_view read = request.substr(0, SocketServer::maxRequestBytes);
    const std::size_t lineFeed = read.find('\n');
    const std::size_t consumed = lineFeed == std::string_view::npos ? read.size() : lineFeed + 1;
    read = read.substr(0, consumed);

    const std::optional<std::string> answer = ask(request);
    if (!answer) {
        // The kernel resets a connection closed with bytes still unread, and
        // may drop the answer with it: only a peer that sent more than its
        // request line can see that.
        if (consumed == request.size()) fail("the connection was reset", "");
        return 0;
    }
    const bool ok = endsWith(*answer, "\nOK\n") || *answer == "OK\n";
    const bool refused = endsWith(*answer, "\nFAIL\n") || *answer == "FAIL\n";
    if (!ok && !refused) fail("no verdict line at the end", *answer);
    const bool approvable = asks(read, "verify") || asks(read, "test");
    if (ok && !approvable) fail("approved a request that is no verify or test", *answer);
    if (!ok && approvable) fail("refused a request the fakes approve", *answer);
    return 0;
}
