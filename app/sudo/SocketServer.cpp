/*
 * Serves the agent socket. start makes the listening socket and a thread that accepts connections
 * and hands each one to the global queue. There handle reads one request line, checks the peer's
 * user id against the command, runs verify, enroll or test, and writes the verdict line. verify
 * refuses while the screen is locked or unless the peer descends from the frontmost application.
 * It shows the prompt and runs a face check that ends if the user locks the screen or switches
 * away. Everything outside the server comes through Setup, so tests can pass fakes.
 */
#include "app/sudo/SocketServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include "app/core/Dispatch.h"
#include "app/core/VeyraError.h"
#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/store/FileSystem.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "app/sudo/SudoPrompt.h"
#include "app/sudo/Utf8.h"

namespace {

// Forwards both calls to the verifier, giving an empty value for the argument the FaceChecker
// interface does not carry.
class VerifierChecks : public SocketServer::FaceChecker {
public:
    explicit VerifierChecks(Verifier& verifier) : verifier_(verifier) {}
    std::optional<Embedding> check(double seconds, Verifier::Cancel cancel, Verifier::EventHandler event,
                                   Verifier::Report report) override {
        return verifier_.check(seconds, {}, std::move(cancel), std::move(event), std::move(report));
    }
    std::optional<std::vector<Embedding>> enroll(Verifier::Ticks ticks) override {
        return verifier_.enroll({}, std::move(ticks));
    }

private:
    Verifier& verifier_;
};

class FloatingPrompt : public SocketServer::Prompt {
public:
    void show(const std::string& reason, const std::string& recognizedTitle, const std::string& successTitle) override {
        SudoPrompt::show(reason, recognizedTitle, successTitle);
    }
    void recognized() override { SudoPrompt::recognized(); }
    void hide(bool success) override { SudoPrompt::hide(success); }
};

// Output longer than the 160-byte buffer is cut to 159 characters. A negative result from
// snprintf, meaning an encoding error, gives an empty string.
std::string format(const char* pattern, auto... values) {
    char line[160];
    const int length = std::snprintf(line, sizeof line, pattern, values...);
    return std::string(line, length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}

}  // namespace

std::shared_ptr<SocketServer> SocketServer::make(Verifier& verifier, std::function<void()> onSudoReached) {
    Setup setup;
    setup.socketPath = Store::socketPath();
    setup.faces = std::make_shared<VerifierChecks>(verifier);
    setup.isLocked = &LockScreenUnlocker::isLocked;
    setup.workspace = platformWorkspace();
    setup.processes = platformProcessTree();
    setup.prompt = std::make_shared<FloatingPrompt>();
    setup.onSudoReached = std::move(onSudoReached);
    setup.ownUserId = UnixSocket::currentUserId();
    return make(std::move(setup));
}

std::shared_ptr<SocketServer> SocketServer::make(Setup setup) {
    // The constructor is private, so the object is built here; it must be owned by a shared_ptr
    // because start takes weak_from_this.
    return std::shared_ptr<SocketServer>(new SocketServer(std::move(setup)));
}

SocketServer::SocketServer(Setup setup) : setup_(std::move(setup)) {}

// Closing the listener first is what lets the accept loop end, so the join does not wait forever.
SocketServer::~SocketServer() {
    if (listener_) listener_->close();
    if (acceptor_.joinable()) acceptor_.join();
}

void SocketServer::start() {
    // A second call returns at once, keeping the single listener and thread.
    if (listener_) return;
    const std::filesystem::path& path = setup_.socketPath;
    if (auto error = FileSystem::makePrivateFolder(path.parent_path())) throw *error;
    std::error_code ignored;
    // A leftover socket file at the path would make listening fail. A remove that fails is
    // ignored; listen then reports the problem.
    std::filesystem::remove(path, ignored);
    auto listening = UnixSocket::listen(path, 0600, backlog);
    if (auto* reason = std::get_if<std::string>(&listening))
        throw VeyraError("socket " + path.string() + ": " + *reason);
    listener_ = std::move(std::get<std::unique_ptr<UnixSocket::Listener>>(listening));
    // The thread uses this only for listener_, which the destructor closes and joins before the
    // object goes.
    acceptor_ = std::thread([this, weak = weak_from_this()] { acceptLoop(weak); });
}

void SocketServer::acceptLoop(const std::weak_ptr<SocketServer>& weak) {
    setCurrentThreadName("veyra.agent");
    // The loop holds the server only weakly, so the server can go while it
    // waits; each connection holds it for as long as it is served.
    while (std::unique_ptr<UnixSocket::Stream> accepted = listener_->accept()) {
        // If the server is gone by the time the task runs, the connection is released without an
        // answer.
        Dispatch::global([weak, connection = std::shared_ptr<UnixSocket::Stream>(std::move(accepted))]() mutable {
            if (auto server = weak.lock()) server->handle(*connection);
            connection.reset();
        });
    }
}

std::string SocketServer::readRequest(UnixSocket::Stream& connection) const {
    // The time-out bounds the whole line, not each byte, so a peer that
    // trickles bytes cannot hold a worker for longer than one that is silent.
    const auto deadline = std::chrono::steady_clock::now() + setup_.requestTimeout;
    std::string bytes;
    while (bytes.size() < maxRequestBytes) {
        // Rounded up, so a fraction of a millisecond still left gives a 1 ms wait instead of
        // ending the read.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        connection.setReceiveTimeout(left);
        char byte = 0;
        // A time-out, a closed peer or an error ends the line with whatever arrived; bytes past
        // maxRequestBytes are never read.
        if (connection.read(&byte, 1) != 1) break;
        if (byte == '\n') break;
        bytes.push_back(byte);
    }
    return bytes;
}

void SocketServer::handle(UnixSocket::Stream& connection) {
    const std::optional<UnixSocket::Peer> peer = connection.peer();
    // A peer whose credentials cannot be read gets no answer at all.
    if (!peer) return;
    const std::string line = repairUtf8(readRequest(connection));
    // "verify sudo ls" gives command "verify" and rest "sudo ls"; a line with no space leaves rest
    // empty.
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);

    bool ok = false;
    // An unknown command, or a known one from the wrong user, falls through and is answered FAIL
    // with no explanation.
    if (command == "verify" && peer->userId == setup_.rootUserId) {
        ok = verify(rest, *peer);
    } else if (command == "enroll" && peer->userId == setup_.ownUserId) {
        ok = enroll(connection);
    } else if (command == "test" && peer->userId == setup_.ownUserId) {
        ok = test(connection);
    }
    // A client that has gone away does not matter: the answer was for it.
    connection.write(ok ? "OK\n" : "FAIL\n");
}

bool SocketServer::verify(const std::string& rest, const UnixSocket::Peer& peer) {
    // The sudo check of the settings listens for this whatever happens next:
    // it proves that the module reached the application.
    if (setup_.onSudoReached) Dispatch::main(setup_.onSudoReached);

    if (setup_.isLocked()) {
        log(rest + ": screen is locked, left for your password");
        return false;
    }
    const std::optional<RunningApplication> started =
        frontAppThatStarted(peer.processId, *setup_.workspace, *setup_.processes);
    if (!started) {
        log(rest + ": not started from the app in front, left for your password");
        return false;
    }
    // A front application named "Terminal" gives "sudo in Terminal"; an empty name gives "sudo in
    // the app in front".
    const std::string reason = "sudo in " + (started->name.empty() ? std::string("the app in front") : started->name);
    setup_.prompt->show(reason, "Blink to approve", "Approved");

    // The user must stay with the application that asked: locking the screen
    // or switching away ends the check.
    const auto cancel = [this, pid = started->processId] {
        if (setup_.isLocked()) return true;
        const std::optional<RunningApplication> front = setup_.workspace->frontmostApplication();
        return !front || front->processId != pid;
    };
    const auto prompt = setup_.prompt;
    const std::optional<Embedding> match = setup_.faces->check(sudoSeconds, cancel,
                                                               [prompt](Verifier::Event event) {
                                                                   if (event == Verifier::Event::recognized)
                                                                       prompt->recognized();
                                                               },
                                                               {});
    // Asked once more, so that switching away at the last moment refuses.
    const bool approved = match && !cancel();
    setup_.prompt->hide(approved);
    log(rest + ", " + reason + ": " + (approved ? "face verified" : "face not verified"));
    return approved;
}

bool SocketServer::enroll(UnixSocket::Stream& connection) {
    connection.write("Look at the camera. Move your head slowly in a circle.\n");
    const std::optional<std::vector<Embedding>> views = setup_.faces->enroll([&connection](const std::set<int>& ticks) {
        connection.write("ring " + std::to_string(ticks.size()) + "/40\n");
    });
    if (!views) {
        connection.write("No clear face found. Sit closer to the camera, in good light.\n");
        return false;
    }
    // As the application stores a new main enrolment: the other looks stay,
    // what was learned on top of the old one goes.
    Faces faces = Store::loadFaces();
    faces.replacePrimary(*views);
    if (auto error = Store::saveFaces(faces)) {
        log("cannot save faces: " + error->description());
        return false;
    }
    return true;
}

bool SocketServer::test(UnixSocket::Stream& connection) {
    connection.write("Look at the camera and blink once.\n");
    const Clock& clock = *setup_.clock;
    // The clock comes from Setup, so tests control the elapsed time that is reported.
    const double began = clock.now();
    std::atomic<int> frames = 0;
    const std::optional<Embedding> match = setup_.faces->check(
        testSeconds, {}, {}, [&connection, &frames](std::optional<float> similarity, float openness) {
            ++frames;
            // Frames without a similarity show "-". A similarity at or above
            // Verifier::recognizedAt is marked "match", so 0.91 might print "0.91 (match)".
            const std::string shown = similarity ? format("%.2f (%s)", *similarity,
                                                          *similarity >= Verifier::recognizedAt ? "match" : "no match")
                                                 : std::string("-");
            connection.write(format("eye openness %.3f  similarity %s", openness, shown.c_str()) + "\n");
        });
    const double seconds = clock.now() - began;
    connection.write(
        format("%d face frames in %.1f s (%.0f fps)", frames.load(), seconds, frames.load() / std::max(seconds, 0.1)) +
        "\n");
    connection.write(match ? "Passed: face matched and blink seen.\n" : "Failed: no matched blink in 10 seconds.\n");
    return match.has_value();
}

std::optional<RunningApplication> SocketServer::frontAppThatStarted(std::optional<int> peer, Workspace& workspace,
                                                                    const ProcessTree& processes) {
    // A peer without a known process id can never be matched.
    if (!peer) return std::nullopt;
    const std::optional<RunningApplication> front = workspace.frontmostApplication();
    // No application is process 0 or 1: a window claiming so would vouch for
    // every process on the machine.
    if (!front || front->processId < 2) return std::nullopt;
    // Walks up from the peer, for example 500 (sudo) to 400 (shell) to 300. If 300 is the front
    // application, the match comes on the third step. The walk gives up after maxSteps, at process
    // 0 or 1, or where a parent cannot be read.
    int current = *peer;
    for (int step = 0; step < maxSteps; ++step) {
        if (current == front->processId) return front;
        // Process 0 or 1 is the top of the tree, and the front application was ruled out from
        // being either, so nothing above can match.
        if (current < 2) break;
        const std::optional<int> parent = processes.parentOf(current);
        if (!parent) break;
        current = *parent;
    }
    return std::nullopt;
}
