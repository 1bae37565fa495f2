#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/pam/Sha1sum.h"

// A stand-in for Veyra's agent socket, served by a thread of the test
// process: its peer credentials are this process's and its executable is
// the test program, so a requirement line holding the test program's SHA-1
// makes it the trusted agent. It serves one connection at a time, each the
// same way, and remembers what each client sent.
class FakeAgent {
public:
    struct Behaviour {
        // Written in order, each after `gap`.
        std::vector<std::string> reply{"OK\n"};
        std::chrono::milliseconds gap{0};
        // False: close at once, before reading anything.
        bool readRequest = true;
        // True: keep the connection open after the reply until the agent
        // stops, so the client never sees the end of the stream.
        bool holdOpen = false;
    };

    // Binds and listens at `socket` (mode 0600); throws std::runtime_error.
    FakeAgent(std::filesystem::path socket, Behaviour behaviour);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // The bytes each client sent before the line feed, the end of its stream
    // or 2 s of silence; clients that sent nothing are not listed.
    std::vector<std::string> requests() const;
    int connections() const { return connections_; }
    const std::filesystem::path& socket() const { return socket_; }

private:
    void serve();
    void serveOne(int client);
    // Sleeps up to `delay`; false when the agent is stopping.
    bool pause(std::chrono::milliseconds delay);

    std::filesystem::path socket_;
    Behaviour behaviour_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> connections_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
