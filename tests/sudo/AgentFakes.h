/*
 * Collaborators for the socket server that follow a script or a set value and count or record each
 * call. They keep that record under a mutex or an atomic, because the server may call them from
 * its own threads while the test reads the results. RawClient and exchange talk to the server
 * socket in raw bytes, so a test can send malformed or partial requests. AgentHome points Store at
 * a fresh temporary home for each test, so the socket, the log and every other Store path land
 * inside it and are removed afterwards.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/Dispatch.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "app/sudo/SocketServer.h"

// A verifier whose checks and enrolments follow a script; it records what
// it was asked and polls the cancel test the way the verifier does.
class ScriptedFaces : public SocketServer::FaceChecker {
public:
    struct Script {
        // Called during a check before the verdict, with the check's handlers.
        std::function<void(const Verifier::Cancel&, const Verifier::EventHandler&, const Verifier::Report&)> during;
        // Returned as the check's result unless a cancel takes it away. nullopt makes every check
        // fail.
        std::optional<Embedding> verdict = Embedding{1, 0};
        // Whether the cancel test, asked once more at the end, can take the
        // verdict away; false plays a switch after the verifier's last poll.
        bool honourCancel = true;
        // Each set is passed in order to the enrolment's ticks callback, one call per set.
        std::vector<std::set<int>> ticks;
        // Returned by enroll as they are, after all ticks have been delivered.
        std::optional<std::vector<Embedding>> views;
    };

    explicit ScriptedFaces(Script script) : script_(std::move(script)) {}

    // Records the requested duration, then runs the during hook with the server's own handlers. It
    // then asks cancel one more time. With honourCancel true, a cancel reporting true withholds
    // the verdict.
    std::optional<Embedding> check(double seconds, Verifier::Cancel cancel, Verifier::EventHandler event,
                                   Verifier::Report report) override {
        {
            std::lock_guard lock(mutex_);
            checks_.push_back(seconds);
        }
        if (script_.during) script_.during(cancel, event, report);
        if (script_.honourCancel && cancel && cancel()) return std::nullopt;
        return script_.verdict;
    }
    std::optional<std::vector<Embedding>> enroll(Verifier::Ticks ticks) override {
        ++enrolments_;
        // The loop runs even when ticks is empty; the sets are then simply not delivered.
        for (const std::set<int>& covered : script_.ticks)
            if (ticks) ticks(covered);
        return script_.views;
    }

    // Returns a copy taken under the lock, so the caller gets a snapshot that later checks cannot
    // change.
    std::vector<double> checks() const {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    // enrolments_ is atomic, so this can be read without the mutex while enroll runs on another
    // thread.
    int enrolments() const { return enrolments_; }

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<double> checks_;
    std::atomic<int> enrolments_ = 0;
};

class FakeWorkspace : public Workspace {
public:
    // Each query counts as a question asked, whether or not an application is set in front.
    std::optional<RunningApplication> frontmostApplication() override {
        std::lock_guard lock(mutex_);
        ++asked_;
        return front_;
    }
    void setFront(std::optional<RunningApplication> front) {
        std::lock_guard lock(mutex_);
        front_ = std::move(front);
    }
    int asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<RunningApplication> front_;
    int asked_ = 0;
};

class FakeProcessTree : public ProcessTree {
public:
    explicit FakeProcessTree(std::map<int, int> parents = {}) : parents_(std::move(parents)) {}
    // Counts every lookup, including misses. asked_ is a mutable atomic because parentOf is const
    // and may be called concurrently.
    std::optional<int> parentOf(int processId) const override {
        ++asked_;
        const auto found = parents_.find(processId);
        if (found == parents_.end()) return std::nullopt;
        return found->second;
    }
    int asked() const { return asked_; }

private:
    std::map<int, int> parents_;
    mutable std::atomic<int> asked_ = 0;
};

class RecordingPrompt : public SocketServer::Prompt {
public:
    // The three titles are joined with " | " into one entry, so a test compares each call as a
    // single string in call order.
    void show(const std::string& reason, const std::string& recognizedTitle, const std::string& successTitle) override {
        add("show " + reason + " | " + recognizedTitle + " | " + successTitle);
    }
    void recognized() override { add("recognized"); }
    void hide(bool success) override { add(success ? "hide success" : "hide failed"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A client that speaks raw bytes, so tests can misbehave the way a hostile
// peer would.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
        // connected_ is false when either the socket or the connect call fails. A failed connect
        // still leaves fd_ open until close.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) const {
        if (fd_ >= 0) [[maybe_unused]]
            auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Everything until the server closes the connection.
    std::string readAll() const {
        std::string reply;
        char chunk[1024];
        // Blocks until read returns 0 at end of stream or -1 on an error; either ends the loop.
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
        return reply;
    }
    // The bytes available now, without waiting.
    std::string readNow() const {
        std::string reply;
        char chunk[1024];
        // With MSG_DONTWAIT, recv returns -1 with EAGAIN when nothing is queued, which ends the
        // loop at once instead of waiting.
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            reply.append(chunk, static_cast<std::size_t>(n));
        return reply;
    }
    void close() {
        // Setting fd_ to -1 afterwards makes a second close, including the destructor's, do
        // nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Sends one request and returns everything the server writes until it closes the connection. It
// blocks if the server keeps the connection open.
inline std::string exchange(const std::filesystem::path& socket, const std::string& request) {
    RawClient client(socket);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.readAll();
}

// A home folder of its own per test, with every Store path inside it.
class AgentHome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "veyra-agent-XXXXXX").string();
        // Same in-place mkdtemp pattern as in the sudo-setup tests. Store::useHome must run before
        // any Store path is read, or those paths would point outside the temporary home.
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home = name;
        Store::useHome(home);
        std::filesystem::create_directories(Store::logURL().parent_path());
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // The log's messages (without their time stamps) so far.
    static std::vector<std::string> logLines() {
        // Running an empty task with sync waits for the log writes queued before it, so the file
        // holds every message logged up to this call.
        logQueue().sync([] {});
        std::ifstream in(Store::logURL());
        std::vector<std::string> lines;
        // Drops everything up to the first space. With no space, find returns npos, npos + 1 wraps
        // to 0, and the whole line is kept.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

    std::filesystem::path home;
};
