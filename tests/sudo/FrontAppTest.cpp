// Which process started a request: the walk up the process tree to the
// application in front, on a fake tree and on a folder laid out like /proc,
// and the peer identity the kernel gives for a connection.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <variant>

#include "platform/linux/ProcProcessTree.h"
#include "tests/sudo/AgentFakes.h"

namespace {

// A chain child → … → ancestor, `length` parent steps long, starting at 1000.
std::map<int, int> chain(int length) {
    // For length 3 the map is {1000→1001, 1001→1002, 1002→1003}. The last process, 1000 + length,
    // has no entry, so the fake tree ends there.
    std::map<int, int> parents;
    for (int i = 0; i < length; ++i) parents[1000 + i] = 1000 + i + 1;
    return parents;
}

// The peer itself counts as the first of the 32 processes looked at. From 1000 the application may
// therefore sit at most 31 parent steps up: 1031 in chain(31) is found, and 1032 in chain(32) is
// not.
TEST(FrontAppThatStarted, WalksUpAtMost32ProcessesToTheAppInFront) {
    struct Case {
        std::string name;
        std::map<int, int> parents;
        // An empty peer stands for a connection whose process is not known. An empty front means
        // no application is in front.
        std::optional<int> peer;
        std::optional<RunningApplication> front;
        bool found;
    };
    const RunningApplication terminal{1003, "Terminal"};
    // The init cases expect no match even when the front window names process 1 or 0. Neither may
    // be taken as the application that started the request.
    const std::vector<Case> cases = {
        {"the peer is the application", {}, 1003, terminal, true},
        {"shell under the terminal", chain(3), 1000, terminal, true},
        {"31 steps up", chain(31), 1000, RunningApplication{1031, "Terminal"}, true},
        {"32 steps up is too far", chain(32), 1000, RunningApplication{1032, "Terminal"}, false},
        {"the application is elsewhere", chain(5), 1000, RunningApplication{4242, "Editor"}, false},
        {"a loop in the tree", {{1000, 1001}, {1001, 1000}}, 1000, RunningApplication{4242, "Editor"}, false},
        {"the tree ends", {{1000, 1001}}, 1000, RunningApplication{4242, "Editor"}, false},
        {"the walk stops at init", {{1000, 1}, {1, 0}}, 1000, RunningApplication{4242, "Editor"}, false},
        {"a window that claims to be init", {{1000, 1}}, 1000, RunningApplication{1, "Init"}, false},
        {"a window that claims process 0", {{1000, 0}}, 1000, RunningApplication{0, ""}, false},
        {"no application in front", chain(3), 1000, std::nullopt, false},
        {"a peer without a process", chain(3), std::nullopt, terminal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for each case, so the lookups counted below belong to this case alone.
        FakeWorkspace workspace;
        workspace.setFront(c.front);
        FakeProcessTree tree(c.parents);
        const auto started = SocketServer::frontAppThatStarted(c.peer, workspace, tree);
        EXPECT_EQ(started.has_value(), c.found);
        // The guard on started keeps a wrong has_value from dereferencing an empty optional, since
        // that failure is already reported above.
        if (c.found && started) {
            EXPECT_EQ(*started, *c.front);
        }
        // However the walk ends (a match, a loop, a missing parent or init), the tree may have
        // been asked no more than maxSteps times.
        EXPECT_LE(tree.asked(), SocketServer::maxSteps);
    }
}

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so it writes through name.data() before the path
        // is kept.
        std::string name = (std::filesystem::temp_directory_path() / "veyra-proc-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root = name;
    }
    // Removes the whole fake tree, every pid folder with its stat file.
    void TearDown() override { std::filesystem::remove_all(root); }

    // Writes root/<pid>/stat. The stream truncates, so calling this again for the same pid
    // replaces the record.
    void process(int pid, const std::string& stat) {
        std::filesystem::create_directories(root / std::to_string(pid));
        std::ofstream(root / std::to_string(pid) / "stat") << stat;
    }

    std::filesystem::path root;
};

// As these records expect, the parent is the number after the state letter that follows the last
// closing bracket, so brackets and spaces inside the name do not move it ("77 (a) b) c) S 9" gives
// 9). A missing, non-numeric, negative or suffixed number, an unclosed name, an empty record or a
// doubled space gives nothing. 0 is a valid parent.
TEST_F(FakeProc, ReadsTheParentFromEachProcessRecord) {
    struct Case {
        std::string stat;
        std::optional<int> parent;
    };
    const std::vector<Case> cases = {
        {"77 (bash) S 76 77 77 34816 77 4194560 2000 0 0 0\n", 76},
        {"77 (Web Content) R 12 77 77 0 -1 4194560\n", 12},
        {"77 (a) b) c) S 9 77 77\n", 9},
        {"77 ()) S 8 1\n", 8},
        {"77 (init) S 0 1 1\n", 0},
        {"77 (bash) S\n", std::nullopt},
        {"77 (bash) S x 1\n", std::nullopt},
        {"77 (bash) S -4 1\n", std::nullopt},
        {"77 (bash) S 12x 1\n", std::nullopt},
        {"77 (bash S 12 1\n", std::nullopt},
        {"", std::nullopt},
        {"77 (bash)  S 12 1\n", std::nullopt},
    };
    // The tree is made before any record exists, and each case rewrites the same file, so parentOf
    // has to read the record afresh on every call.
    const ProcProcessTree tree(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        process(77, c.stat);
        EXPECT_EQ(tree.parentOf(77), c.parent);
    }
    // A pid with no folder has no parent, and neither does a negative pid.
    EXPECT_EQ(tree.parentOf(78), std::nullopt) << "no such process";
    EXPECT_EQ(tree.parentOf(-1), std::nullopt);
}

TEST_F(FakeProc, TheWalkEndsOnALoopAndAfter32Steps) {
    const ProcProcessTree tree(root);
    FakeWorkspace workspace;
    // 50 → 51 → 50 → …: the application at 9 is never reached.
    process(50, "50 (sh) S 51 1 1\n");
    process(51, "51 (sh) S 50 1 1\n");
    workspace.setFront(RunningApplication{9, "Terminal"});
    // The loop never reaches 9, and the walk must stop on its own instead of going round forever.
    EXPECT_FALSE(SocketServer::frontAppThatStarted(50, workspace, tree));

    // 100 → 101 → … → 140, the application at the top.
    for (int pid = 100; pid < 140; ++pid)
        process(pid, std::to_string(pid) + " (sh) S " + std::to_string(pid + 1) + " 1\n");
    // From 100, process 131 is 31 parent steps up and is still reached. Process 132 needs 32 steps
    // and is not, although its record exists.
    workspace.setFront(RunningApplication{131, "Terminal"});
    EXPECT_TRUE(SocketServer::frontAppThatStarted(100, workspace, tree));
    workspace.setFront(RunningApplication{132, "Terminal"});
    EXPECT_FALSE(SocketServer::frontAppThatStarted(100, workspace, tree));
}

// Against the real process tree: the platform's tree and getppid agree on this process.
TEST(ProcProcessTree, KnowsThisProcessesParent) { EXPECT_EQ(platformProcessTree()->parentOf(getpid()), getppid()); }

// The platform's sockets: peers as the kernel names them.
class Peers : public AgentHome {};

TEST_F(Peers, AConnectionNamesItsPeerAndForgetsAPeerThatHasGone) {
    const std::filesystem::path path = home / "peers.sock";
    auto listening = UnixSocket::listen(path, 0600, 4);
    // On success the variant holds the listener, which is checked before it is taken out by
    // reference.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<UnixSocket::Listener>>(listening));
    auto& listener = *std::get<std::unique_ptr<UnixSocket::Listener>>(listening);

    {
        const std::unique_ptr<UnixSocket::Stream> client = UnixSocket::connect(path);
        ASSERT_TRUE(client);
        const std::unique_ptr<UnixSocket::Stream> served = listener.accept();
        ASSERT_TRUE(served);
        // Client and server are both this process, so the peer is this process's effective user
        // and pid.
        const auto peer = served->peer();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->userId, geteuid());
        EXPECT_EQ(peer->processId, getpid());
    }

    // A child that connects and is gone before the server asks: its number
    // may already be another process's, so it is not given. Everything the
    // child needs is made before the fork.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path − 1 characters are copied, so the zeroed struct keeps its
    // terminating byte.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const pid_t connector = ::fork();
    if (connector == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::_exit(0);
    }
    ::waitpid(connector, nullptr, 0);
    // The child has been waited for and reaped before the accept, so its pid is gone by the time
    // the peer is asked.
    const std::unique_ptr<UnixSocket::Stream> served = listener.accept();
    ASSERT_TRUE(served);
    const auto peer = served->peer();
    ASSERT_TRUE(peer);
    // The peer is still returned; only its process number is empty.
    EXPECT_EQ(peer->processId, std::nullopt);
}

TEST_F(Peers, CloseWakesAWaitingAccept) {
    auto listening = UnixSocket::listen(home / "close.sock", 0600, 4);
    auto& listener = *std::get<std::unique_ptr<UnixSocket::Listener>>(listening);
    // Closes after 50 ms, by which time the accept below is most likely blocked waiting.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listener.close();
    });
    EXPECT_EQ(listener.accept(), nullptr);
    closer.join();
    // Once closed, the listener keeps returning null instead of blocking again.
    EXPECT_EQ(listener.accept(), nullptr) << "and every later one";
}

}  // namespace
