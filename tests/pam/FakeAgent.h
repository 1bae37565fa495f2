#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/pam/Sha1sum.h"

// A stand-in for Veyra's agent: the test agent program, started the way the
// case needs, listening at a socket. The module trusts it when the
// requirement line holds the SHA-1 of program(). It serves one connection at
// a time, each the same way, and writes down what each client sent.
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

        // How the agent runs. By default as this process's user, with no
        // argument and no variable beyond its own, non-dumpable, like the
        // application.
        std::optional<uid_t> user{};
        std::vector<std::string> arguments{};
        std::vector<std::string> environment{};
        bool dumpable = false;
        // A child of the agent answers, and keeps the listening socket a
        // few seconds longer than the agent keeps the connection.
        bool childAnswers = false;
        // Another process listens first and stays behind answering "OK",
        // then becomes the agent (which then listens nowhere itself).
        bool impostor = false;
        // Runs in a user namespace of its own.
        bool userNamespace = false;
        // Another copy of the program; empty: program().
        std::filesystem::path copy{};
    };

    // Starts the agent and waits until it is ready; throws std::runtime_error.
    FakeAgent(std::filesystem::path socket, Behaviour behaviour);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    static std::filesystem::path program();

    // The bytes each client sent before the line feed, the end of its stream
    // or 2 s of silence; clients that sent nothing are not listed.
    std::vector<std::string> requests() const;
    int connections() const;
    const std::filesystem::path& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    std::vector<std::string> recorded() const;

    std::filesystem::path socket_;
    std::filesystem::path record_;
    pid_t pid_ = -1;
};
