#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Clock.h"
#include "app/face/FaceSample.h"
#include "app/face/Verifier.h"
#include "app/sudo/ProcessTree.h"
#include "app/sudo/UnixSocket.h"
#include "app/sudo/Workspace.h"

// The agent socket: the PAM module inside `sudo` asks here for a face check
// ("verify"), and the application's own executable started from a terminal
// asks for an enrolment or a diagnostic check ("enroll", "test"). One request
// line per connection, answered with progress lines and one verdict line.
class SocketServer : public std::enable_shared_from_this<SocketServer> {
public:
    static constexpr std::chrono::milliseconds defaultRequestTimeout{2000};

    // What the server asks of the verifier.
    class FaceChecker {
    public:
        virtual ~FaceChecker() = default;
        virtual std::optional<Embedding> check(double seconds, Verifier::Cancel cancel, Verifier::EventHandler event,
                                               Verifier::Report report) = 0;
        virtual std::optional<std::vector<Embedding>> enroll(Verifier::Ticks ticks) = 0;
    };

    // The floating prompt a `sudo` check shows (SudoPrompt in the application).
    class Prompt {
    public:
        virtual ~Prompt() = default;
        virtual void show(const std::string& reason, const std::string& recognizedTitle,
                          const std::string& successTitle) = 0;
        virtual void recognized() = 0;
        virtual void hide(bool success) = 0;
    };

    // Everything the server works with; `make(verifier, …)` fills it with the
    // application's own, tests give fakes.
    struct Setup {
        std::filesystem::path socketPath;
        std::shared_ptr<FaceChecker> faces;
        std::function<bool()> isLocked;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<const ProcessTree> processes;
        std::shared_ptr<Prompt> prompt;
        // Called on the main queue for every "verify" from root.
        std::function<void()> onSudoReached;
        // "verify" is taken only from rootUserId, "enroll" and "test" only
        // from ownUserId.
        unsigned ownUserId = 0;
        unsigned rootUserId = 0;
        const Clock* clock = &systemClock();
        // How long a peer has for its whole request line.
        std::chrono::milliseconds requestTimeout = defaultRequestTimeout;
    };

    // The application's server: checks through `verifier` (which must
    // outlive the server and its connections), Store::socketPath(), this
    // platform's desktop, SudoPrompt, and this process's user.
    static std::shared_ptr<SocketServer> make(Verifier& verifier, std::function<void()> onSudoReached);
    static std::shared_ptr<SocketServer> make(Setup setup);

    // Stops accepting. Connections being served hold the server until they
    // are answered; those accepted but not yet taken up are closed unanswered.
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Makes the application folder, replaces any file at the socket path
    // with the listening socket (mode 0600) and starts accepting. Throws
    // VeyraError: the folder's error, or "socket <path>: <reason>". Once.
    void start();

    // The frontmost application, when the process `peer` is it or descends
    // from it within maxSteps generations (the peer itself counting as the
    // first); nothing otherwise.
    static std::optional<RunningApplication> frontAppThatStarted(std::optional<int> peer, Workspace& workspace,
                                                                 const ProcessTree& processes);

    static constexpr int maxSteps = 32;
    // A request line is cut here.
    static constexpr std::size_t maxRequestBytes = 256;
    static constexpr int backlog = 4;
    static constexpr double sudoSeconds = 6.0;
    static constexpr double testSeconds = 10.0;

private:
    explicit SocketServer(Setup setup);

    void acceptLoop(const std::weak_ptr<SocketServer>& weak);
    void handle(UnixSocket::Stream& connection);
    std::string readRequest(UnixSocket::Stream& connection) const;
    bool verify(const std::string& rest, const UnixSocket::Peer& peer);
    bool enroll(UnixSocket::Stream& connection);
    bool test(UnixSocket::Stream& connection);

    Setup setup_;
    std::unique_ptr<UnixSocket::Listener> listener_;
    std::thread acceptor_;
};
