// The command-line client behind `veyra test` and `veyra enroll`, against a
// stand-in agent that answers with scripted chunks, against no agent at all,
// and against the real server.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/sudo/AgentClient.h"
#include "tests/sudo/AgentFakes.h"

namespace {

using namespace std::chrono_literals;

// Serves one connection: reads the request line, then writes each chunk
// after a short pause, so that the client sees them in separate reads.
class ScriptedAgent {
public:
    // Binds and listens before starting the thread, so a client connecting right after
    // construction finds the socket ready. The thread accepts one connection only.
    ScriptedAgent(const std::filesystem::path& path, std::vector<std::string> chunks) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address is zeroed and at most size minus one bytes are copied, so sun_path stays
        // NUL-terminated, and a longer path is cut short.
        path.native().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this, chunks = std::move(chunks)] {
            // request_ is filled before any chunk is sent. Once the client has its reply, the
            // request it sent is complete.
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            for (char byte; ::read(client, &byte, 1) == 1;) {
                request_.push_back(byte);
                if (byte == '\n') break;
            }
            for (const std::string& chunk : chunks) {
                // The 20 ms pause before each chunk makes the client see the chunks in separate
                // reads. The rows that split a line or a UTF-8 character rely on this.
                std::this_thread::sleep_for(20ms);
                [[maybe_unused]] auto sent = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        });
    }
    // Joins the serving thread before closing the listener, so the agent is done with the
    // connection once it goes out of scope.
    ~ScriptedAgent() {
        thread_.join();
        ::close(listener_);
    }
    // What the client sent; read once the client has finished.
    const std::string& request() const { return request_; }

private:
    int listener_ = -1;
    std::string request_;
    std::thread thread_;
};

class AgentClientTest : public AgentHome {
protected:
    std::filesystem::path socket() const { return home / "agent.sock"; }
};

TEST_F(AgentClientTest, PrintsEveryLineAndAnswersWithTheLastVerdict) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::string printed;
        bool ok;
    };
    // The rows show how the client handles lines and verdicts. It prints every complete line
    // except a line that is exactly OK or FAIL. It succeeds only when the last complete line is
    // OK. It drops trailing bytes that have no line feed. It reassembles a UTF-8 character split
    // across reads and replaces an invalid byte with the replacement character.
    const std::vector<Case> cases = {
        {"enrolled",
         {"Look at the camera. Move your head slowly in a circle.\n", "ring 3/40\nring 6", "/40\n", "OK\n"},
         "Look at the camera. Move your head slowly in a circle.\nring 3/40\nring 6/40\n",
         true},
        {"failed",
         {"Look at the camera and blink once.\n", "Failed: no matched blink in 10 seconds.\nFAIL\n"},
         "Look at the camera and blink once.\nFailed: no matched blink in 10 seconds.\n",
         false},
        {"no verdict", {"Look at the camera and blink once.\n"}, "Look at the camera and blink once.\n", false},
        {"the last verdict counts", {"FAIL\n", "OK\n"}, "", true},
        {"a verdict without its line feed is no line", {"progress\n", "OK"}, "progress\n", false},
        {"text after the last line is dropped", {"one\nOK\ntwo"}, "one\n", true},
        {"a character split between reads", {"caf\xC3", "\xA9\nOK\n"}, "caf\xC3\xA9\n", true},
        {"bytes that are not text", {"\xff!\nOK\n"}, "\xEF\xBF\xBD!\n", true},
        {"verdicts are whole lines", {"OK then\nFAIL\n"}, "OK then\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // bind fails if a file already exists at the path, so each row removes the socket the
        // previous row left behind.
        std::filesystem::remove(socket());
        std::ostringstream out;
        bool ok = false;
        {
            ScriptedAgent agent(socket(), c.chunks);
            ok = sendToAgent("enroll", socket(), out);
            // The agent's thread is done once the client has seen the end.
            EXPECT_TRUE(ok == c.ok);
        }
        // Checked after the block, once the agent's destructor has joined its thread.
        EXPECT_EQ(out.str(), c.printed);
    }
}

TEST_F(AgentClientTest, SendsTheCommandAsOneLine) {
    std::ostringstream out;
    ScriptedAgent agent(socket(), {"OK\n"});
    EXPECT_TRUE(sendToAgent("test", socket(), out));
    EXPECT_EQ(agent.request(), "test\n");
}

// Three paths where no agent can be reached: no file at all, a socket file with nobody listening,
// and a path too long to address. Each must print the same message and return false.
TEST_F(AgentClientTest, WithoutAnAgentItSaysSoAndFails) {
    // A socket file left behind by an application that has quit.
    const std::filesystem::path stale = home / "stale.sock";
    {
        // Binding and then closing leaves a socket file with no listener, so a later connect to it
        // is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        stale.native().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const std::vector<std::filesystem::path> nowhere = {
        home / "missing.sock",
        stale,
        home / std::string(110, 'a') / "agent.sock",
    };
    for (const auto& path : nowhere) {
        SCOPED_TRACE(path);
        std::ostringstream out;
        EXPECT_FALSE(sendToAgent("test", path, out));
        EXPECT_EQ(out.str(), "Cannot reach Veyra. Open Veyra.app first.\n");
    }
}

TEST_F(AgentClientTest, TalksToTheServer) {
    SocketServer::Setup setup;
    setup.socketPath = Store::socketPath();
    ScriptedFaces::Script script;
    // The report of 0.9 and 0.25 is what appears below as similarity 0.90 and eye openness 0.250.
    script.during = [](const auto&, const auto&, const Verifier::Report& report) { report(0.9f, 0.25f); };
    setup.faces = std::make_shared<ScriptedFaces>(script);
    setup.ownUserId = geteuid();
    // Making root a different id from the test's own user lets test go through. verify is refused
    // with no output at all, as the last check expects.
    setup.rootUserId = geteuid() + 1;
    auto server = SocketServer::make(std::move(setup));
    server->start();

    std::ostringstream out;
    EXPECT_TRUE(sendToAgent("test", Store::socketPath(), out));
    EXPECT_TRUE(
        out.str().starts_with("Look at the camera and blink once.\n"
                              "eye openness 0.250  similarity 0.90 (match)\n"
                              "1 face frames in "))
        << out.str();
    EXPECT_TRUE(out.str().ends_with("Passed: face matched and blink seen.\n"));

    std::ostringstream refused;
    EXPECT_FALSE(sendToAgent("verify", Store::socketPath(), refused)) << "only root may verify";
    EXPECT_EQ(refused.str(), "");
}

}  // namespace
