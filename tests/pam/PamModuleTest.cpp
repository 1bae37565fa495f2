// The module's checks, in order, against a temporary installation and a fake
// agent served by this process. Every case runs the real code with a real
// Linux-PAM handle; only the installed paths are replaced.

#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pam/pam_veyra.h"
#include "tests/pam/FakeAgent.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The only info text the module sends through the conversation.
constexpr const char* kShown = "Veyra: look at the camera and blink.";
// The uid asPlainUser looks up and the root-only cases give files and processes to.
constexpr uid_t kNobody = 65534;
// Short enough to keep the waiting cases quick, long enough that a loaded
// machine still answers in time where the agent answers at once.
constexpr int kReplyTimeoutMs = 3000;

// `messages` keeps each message's style and text; `answer` is the status converse returns, and
// anything but PAM_SUCCESS is returned before responses are made.
struct Conversation {
    std::vector<std::pair<int, std::string>> messages;
    int answer = PAM_SUCCESS;
};

// Answers like a terminal: one empty response per message, which the caller
// must free.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0) return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(data);
    for (int i = 0; i < count; ++i) conversation->messages.emplace_back(messages[i]->msg_style, messages[i]->msg);
    // A failing conversation still records its messages, so textShown() can check what was shown.
    if (conversation->answer != PAM_SUCCESS) return conversation->answer;
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    // Each response is a heap copy of "", which the PAM library frees together with the array.
    for (int i = 0; i < count; ++i) answers[i].resp = strdup("");
    *responses = answers;
    return PAM_SUCCESS;
}

// The iterator holds a descriptor of its own while counting, but it does so on every call, so
// counts taken before and after still compare.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

void writeFile(const fs::path& file, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(file.c_str(), mode);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A sound installation trusting this test program, and a fake agent that
// approves, unless a case changes one of them.
class PamModule : public ::testing::Test {
public:
    void SetUp() override {
        // Counted before the fixture opens anything, so every descriptor that setup, the case or
        // the module opens must be closed by the end of TearDown.
        descriptorsBefore = openDescriptors();
        std::string name = "/tmp/veyra-pam-XXXXXX";
        // mkdtemp fills in the X's in the string itself and makes the folder 0700, hence the chmod
        // to 0755.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root = name;
        ::chmod(root.c_str(), 0755);

        const passwd* self = ::getpwuid(::geteuid());
        ASSERT_NE(self, nullptr);
        user = self->pw_name;
        home = self->pw_dir;

        configDir = root / "etc";
        fs::create_directory(configDir);
        ::chmod(configDir.c_str(), 0755);
        requirementFile = configDir / "agent.requirement";
        // With home "/home/me" the socket becomes "<root>/home/home/me/agent.sock", and its
        // folders are created.
        setSocketFormat(root.string() + "/home%s/agent.sock");

        fs::create_directories(root / "pam.d");
        // The service only needs to exist for pam_start_confdir; veyra_authenticate is called
        // directly, so pam_deny is never run.
        writeFile(root / "pam.d" / "veyra-test", "auth required pam_deny.so\n");

        // A SHA-1 in hexadecimal has 40 digits; anything else means the program could not be
        // hashed.
        ownHash = sha1sumOf(FakeAgent::program());
        ASSERT_EQ(ownHash.size(), 40u);
        writeFile(requirementFile, "cdhash H\"" + ownHash + "\"\n");
    }

    void TearDown() override {
        // The agent and any listener go before the folder, the case's descriptors before the
        // descriptor count.
        agent.reset();
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        for (int fd : extraDescriptors) ::close(fd);
        ::unsetenv("SSH_CONNECTION");
        ::unsetenv("SSH_CLIENT");
        std::error_code error;
        fs::remove_all(root, error);
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a descriptor was left open";
    }

    // The user of the case is "nobody" instead of whoever runs the test,
    // with their folder under the temporary root: only a user other than
    // root shows whether the agent made itself non-dumpable.
    void asPlainUser() {
        // asPlainUser asserts, so callers must check HasFatalFailure() after it.
        const passwd* nobody = ::getpwuid(kNobody);
        ASSERT_NE(nobody, nullptr);
        plainUser = nobody->pw_name;
        pamUser = plainUser.c_str();
        home = nobody->pw_dir;
        // Recomputes the socket path with nobody's home under the current format and creates its
        // folders.
        setSocketFormat(socketFormat);
        // Gives every folder from the socket's up to, but not including, root to nobody, and then
        // makes the socket's own folder 0700.
        for (fs::path folder = socketPath.parent_path(); folder != root; folder = folder.parent_path())
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(socketPath.parent_path().c_str(), 0700), 0);
    }

    // The socket path is the format filled with the home folder.
    void setSocketFormat(const std::string& format) {
        socketFormat = format;
        // Every format used here contains "%s", e.g. "<root>/home%s/agent.sock" with home
        // "/nonexistent" gives "<root>/home/nonexistent/agent.sock".
        const std::size_t at = format.find("%s");
        socketPath = format.substr(0, at) + home + format.substr(at + 2);
        fs::create_directories(socketPath.parent_path());
    }

    void startAgent(FakeAgent::Behaviour behaviour = {}) {
        agent = std::make_unique<FakeAgent>(socketPath, std::move(behaviour));
    }

    // Calls veyra_authenticate directly on a real handle instead of going through
    // pam_authenticate, then ends the handle with its status.
    int authenticate() {
        pam_conv conv{converse, &conversation};
        pam_handle_t* pamh = nullptr;
        const std::string confdir = (root / "pam.d").string();
        if (::pam_start_confdir("veyra-test", pamUser, &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) {
            ADD_FAILURE() << "pam_start_confdir failed";
            return -1;
        }
        const veyra_config config = moduleConfig();
        const int status = veyra_authenticate(&config, pamh);
        ::pam_end(pamh, status);
        return status;
    }

    // The temporary installation, trusting only its own owner, with what a
    // case sets on top.
    veyra_config moduleConfig() const {
        // The installation is the temporary root, trusted only when owned by this process's
        // effective user, with kReplyTimeoutMs for the reply; the remaining fields start zero or
        // null.
        veyra_config config{configDir.c_str(),
                            requirementFile.c_str(),
                            socketFormat.c_str(),
                            ::geteuid(),
                            kReplyTimeoutMs,
                            0,
                            nullptr,
                            nullptr,
                            nullptr};
        // Runs last, so a case's own settings override the defaults above.
        if (configure) configure(config);
        return config;
    }

    bool textShown() const {
        // Exactly one message, of info style and with the expected text.
        return conversation.messages == std::vector<std::pair<int, std::string>>{{PAM_TEXT_INFO, kShown}};
    }
    // With no agent started nothing can have been asked, so the list is empty.
    std::vector<std::string> requests() const { return agent ? agent->requests() : std::vector<std::string>{}; }

    static std::string parentName() {
        // comm ends with a line feed, which is dropped; the module names its parent process in the
        // request, and in the test that parent is this process's parent.
        std::string name = readFile("/proc/" + std::to_string(::getppid()) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    int descriptorsBefore = 0;
    fs::path root, configDir, requirementFile, socketPath;
    std::string socketFormat, user, plainUser, home, ownHash;
    // Stays null until a case sets it, which is how the NoUser case passes no user.
    const char* pamUser = nullptr;
    Conversation conversation;
    std::unique_ptr<FakeAgent> agent;
    // Descriptors a case opened itself, closed in TearDown before the descriptor count.
    std::vector<int> extraDescriptors;
    // A listener a case forked, killed and reaped in TearDown.
    pid_t child = -1;
    // Sets what only tests set in the module's configuration.
    std::function<void(veyra_config&)> configure;
};

// ---------------------------------------------------------------------------
// Before the peer is trusted every failure steps aside: PAM_IGNORE, nothing
// shown, nothing sent to whatever listens.

struct Refusal {
    const char* name;
    // Prepares the one failure a case is about; cases with needsRoot are skipped unless run as
    // root.
    void (*arrange)(PamModule&);
    bool needsRoot = false;
};

class Refused : public PamModule, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, StepsAsideWithoutAskingTheAgent) {
    if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    // Set before arrange runs, so the user cases can replace it.
    pamUser = user.c_str();
    GetParam().arrange(*this);
    // PAM_IGNORE with no message and no request: the module stepped aside before it trusted the
    // peer.
    EXPECT_EQ(authenticate(), PAM_IGNORE);
    EXPECT_TRUE(conversation.messages.empty());
    EXPECT_TRUE(requests().empty());
}

// A listener of another user, on a socket file that the user owns: the
// credentials are taken when it listens, after it gave up root.
void listenAsNobody(PamModule& t) {
    // The child reports through the pipe once it listens; if any step fails it exits without
    // writing, the read returns 0 and the assertion stops the case.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    t.child = ::fork();
    ASSERT_GE(t.child, 0);
    if (t.child == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, t.socketPath.c_str());
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind runs while still root, so the socket file is made before the user is dropped;
        // listen runs after setuid, so the listener's credentials name nobody.
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::setgid(kNobody) != 0 ||
            ::setuid(kNobody) != 0 || ::listen(s, 4) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child writes its byte or exits.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";
    ::close(ready[0]);
}

// A listener that never accepts and whose backlog is already full, as an
// agent that hangs would be: connecting must not wait for ever.
void listenWithFullBacklog(PamModule& t) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, t.socketPath.c_str());
    // Every socket is recorded in extraDescriptors, so TearDown closes it even when an assertion
    // returns early.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    t.extraDescriptors.push_back(s);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 with nobody accepting, so the queue fills after a few connections.
    ASSERT_EQ(::listen(s, 0), 0);
    for (;;) {
        // Non-blocking connects are queued until the full backlog makes connect fail with EAGAIN
        // instead of waiting; the module's own connect then meets that full queue.
        const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        t.extraDescriptors.push_back(queued);
        if (::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
}

const Refusal kRefusals[] = {
    {"SshConnectionSet",
     [](PamModule& t) {
         ::setenv("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22", 1);
         // Each case that can have an agent starts one, so an empty request list shows the module
         // stepped aside before asking a live listener.
         t.startAgent();
     }},
    {"SshClientSet",
     [](PamModule& t) {
         ::setenv("SSH_CLIENT", "192.0.2.1 50000 22", 1);
         t.startAgent();
     }},
    {"ConfigFolderMissing",
     [](PamModule& t) {
         fs::remove_all(t.configDir);
         t.startAgent();
     }},
    {"ConfigFolderGroupWritable",
     [](PamModule& t) {
         ::chmod(t.configDir.c_str(), 0775);
         t.startAgent();
     }},
    {"ConfigFolderWorldWritable",
     [](PamModule& t) {
         ::chmod(t.configDir.c_str(), 0757);
         t.startAgent();
     }},
    {"ConfigFolderSymlink",
     [](PamModule& t) {
         // The real folder stays sound; only the path the module is given is now a symbolic link
         // to it.
         fs::rename(t.configDir, t.root / "real-etc");
         fs::create_directory_symlink(t.root / "real-etc", t.configDir);
         t.startAgent();
     }},
    {"ConfigFolderIsAFile",
     [](PamModule& t) {
         fs::remove_all(t.configDir);
         // A regular file stands where the folder should be.
         writeFile(t.configDir, "");
         t.startAgent();
     }},
    {"ConfigFolderOwnedByAnotherUser",
     [](PamModule& t) {
         // Only root can give the folder to another user, hence needsRoot.
         ASSERT_EQ(::chown(t.configDir.c_str(), kNobody, kNobody), 0);
         t.startAgent();
     },
     true},
    {"RequirementMissing",
     [](PamModule& t) {
         fs::remove(t.requirementFile);
         t.startAgent();
     }},
    {"RequirementSymlink",
     [](PamModule& t) {
         // The requirement's contents are unchanged; only the path is now a link.
         fs::rename(t.requirementFile, t.configDir / "real.requirement");
         fs::create_symlink(t.configDir / "real.requirement", t.requirementFile);
         t.startAgent();
     }},
    {"RequirementGroupWritable",
     [](PamModule& t) {
         ::chmod(t.requirementFile.c_str(), 0664);
         t.startAgent();
     }},
    {"RequirementWorldWritable",
     [](PamModule& t) {
         ::chmod(t.requirementFile.c_str(), 0646);
         t.startAgent();
     }},
    {"RequirementOwnedByAnotherUser",
     [](PamModule& t) {
         ASSERT_EQ(::chown(t.requirementFile.c_str(), kNobody, kNobody), 0);
         t.startAgent();
     },
     true},
    {"RequirementIsAFolder",
     [](PamModule& t) {
         fs::remove(t.requirementFile);
         fs::create_directory(t.requirementFile);
         t.startAgent();
     }},
    {"RequirementIsAFifo",
     [](PamModule& t) {
         fs::remove(t.requirementFile);
         // A FIFO in place of the requirement file; it has no writer.
         ASSERT_EQ(::mkfifo(t.requirementFile.c_str(), 0644), 0);
         t.startAgent();
     }},
    {"RequirementEmpty",
     [](PamModule& t) {
         writeFile(t.requirementFile, "");
         t.startAgent();
     }},
    {"NoUser",
     [](PamModule& t) {
         // pam_start_confdir receives a null user name.
         t.pamUser = nullptr;
         t.startAgent();
     }},
    {"EmptyUser",
     [](PamModule& t) {
         t.pamUser = "";
         t.startAgent();
     }},
    {"UnknownUser",
     [](PamModule& t) {
         t.pamUser = "veyra-no-such-user";
         t.startAgent();
     }},
    {"SocketMissing", [](PamModule&) {}},
    {"SocketIsARegularFile", [](PamModule& t) { writeFile(t.socketPath, "OK\n"); }},
    {"SocketIsASymlink",
     [](PamModule& t) {
         // A working agent listens at "real.sock", and the configured path is only a link to it.
         const fs::path real = t.socketPath.parent_path() / "real.sock";
         t.agent = std::make_unique<FakeAgent>(real, FakeAgent::Behaviour{});
         fs::create_symlink(real, t.socketPath);
     }},
    {"SocketOwnedByAnotherUser",
     [](PamModule& t) {
         t.startAgent();
         // The agent created the socket as this user; it is then given to nobody, which needs
         // root.
         ASSERT_EQ(::chown(t.socketPath.c_str(), kNobody, kNobody), 0);
     },
     true},
    {"SocketPathLongerThan103Bytes",
     [](PamModule& t) {
         // `tail` minus its "%s" is "/a.sock", 7 bytes; the fill makes prefix + fill + home + 7 =
         // 104, e.g. prefix 22 and home "/root" leave a fill of 70.
         const std::string prefix = t.root.string() + "/";
         const std::string tail = "%s/a.sock";
         const std::size_t fill = 104 - prefix.size() - t.home.size() - (tail.size() - 2);
         t.setSocketFormat(prefix + std::string(fill, 'x') + tail);
         ASSERT_EQ(t.socketPath.native().size(), 104u);
         t.startAgent();
     }},
    {"NobodyListening",
     [](PamModule& t) {
         // The agent is started and stopped so that its socket is gone, then a socket is bound and
         // closed without listening, leaving a file that refuses connections.
         t.startAgent();
         t.agent.reset();
         // A socket file left behind by an agent that has gone.
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, t.socketPath.c_str());
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(s);
     }},
    {"PeerExecutableDoesNotMatch",
     [](PamModule& t) {
         // The requirement pins the hash of a different executable, so the listening test agent
         // does not match.
         writeFile(t.requirementFile, "cdhash H\"" + sha1sumOf("/bin/sh") + "\"\n");
         t.startAgent();
     }},
    {"CertificateFormIsNeverSatisfied",
     [](PamModule& t) {
         // Even with this program's own hash, the certificate form yields PAM_IGNORE.
         writeFile(t.requirementFile, "identifier \"dev.veyra.app\" and certificate leaf = H\"" + t.ownHash + "\"\n");
         t.startAgent();
     }},
    {"PeerIsAnotherUser", listenAsNobody, true},
    {"PeerNeverAccepts", listenWithFullBacklog},
};

INSTANTIATE_TEST_SUITE_P(PamModule, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The requirement line: only the exact forms pass.

struct Line {
    const char* name;
    // Builds the requirement file's contents from this program's hash.
    std::string (*text)(const std::string& hash);
};

class MalformedRequirement : public PamModule, public ::testing::WithParamInterface<Line> {};

TEST_P(MalformedRequirement, StepsAside) {
    pamUser = user.c_str();
    // Written after SetUp, replacing the sound requirement line.
    writeFile(requirementFile, GetParam().text(ownHash));
    startAgent();
    EXPECT_EQ(authenticate(), PAM_IGNORE);
    EXPECT_TRUE(requests().empty());
    // Stricter than an empty request list: the module never connected at all.
    EXPECT_EQ(agent->connections(), 0);
}

std::string upper(std::string text) {
    // std::toupper only accepts values an unsigned char can hold, hence the parameter type.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The only passing form starts with cdhash H" then 40 lowercase hex digits and a closing quote,
// and ends there, at a line feed or at the end of file; each entry here changes one detail, and
// EmptyFirstLine shows only the first line is read.
const Line kMalformedLines[] = {
    {"UpperCaseDigits", [](const std::string& h) { return "cdhash H\"" + upper(h) + "\"\n"; }},
    {"ThirtyNineDigits", [](const std::string& h) { return "cdhash H\"" + h.substr(1) + "\"\n"; }},
    {"FortyOneDigits", [](const std::string& h) { return "cdhash H\"" + h + "0\"\n"; }},
    {"TrailingSpace", [](const std::string& h) { return "cdhash H\"" + h + "\" \n"; }},
    {"CarriageReturn", [](const std::string& h) { return "cdhash H\"" + h + "\"\r\n"; }},
    {"LeadingSpace", [](const std::string& h) { return " cdhash H\"" + h + "\"\n"; }},
    {"NoClosingQuote", [](const std::string& h) { return "cdhash H\"" + h + "\n"; }},
    {"TwoClosingQuotes", [](const std::string& h) { return "cdhash H\"" + h + "\"\"\n"; }},
    {"NotHexadecimal", [](const std::string& h) { return "cdhash H\"g" + h.substr(1) + "\"\n"; }},
    {"PrefixWithoutH", [](const std::string& h) { return "cdhash \"" + h + "\"\n"; }},
    {"PrefixInCapitals", [](const std::string& h) { return "CDHASH H\"" + h + "\"\n"; }},
    {"SingleQuotes", [](const std::string& h) { return "cdhash H'" + h + "'\n"; }},
    {"PrefixOnly", [](const std::string&) { return std::string("cdhash H\"\n"); }},
    {"ZeroByteBeforeATail",
     [](const std::string& h) { return "cdhash H\"" + h + "\"" + std::string(1, '\0') + "x\n"; }},
    {"EmptyFirstLine", [](const std::string& h) { return "\ncdhash H\"" + h + "\"\n"; }},
    {"LongerThanTheBuffer", [](const std::string& h) { return "cdhash H\"" + h + "\"" + std::string(300, ' '); }},
    {"OtherIdentifier",
     [](const std::string& h) { return "identifier \"dev.veyra.other\" and certificate leaf = H\"" + h + "\"\n"; }},
    {"CertificateFormWithTrailingSpace",
     [](const std::string& h) { return "identifier \"dev.veyra.app\" and certificate leaf = H\"" + h + "\" \n"; }},
};

INSTANTIATE_TEST_SUITE_P(PamModule, MalformedRequirement, ::testing::ValuesIn(kMalformedLines),
                         [](const auto& info) { return std::string(info.param.name); });

class AcceptedRequirement : public PamModule, public ::testing::WithParamInterface<Line> {};

TEST_P(AcceptedRequirement, AsksTheAgent) {
    pamUser = user.c_str();
    // The requirement is the only thing changed from the sound installation.
    writeFile(requirementFile, GetParam().text(ownHash));
    startAgent();
    EXPECT_EQ(authenticate(), PAM_SUCCESS);
    EXPECT_EQ(requests().size(), 1u);
}

// Only the first line counts: a missing final line feed passes, and so does anything after it.
const Line kAcceptedLines[] = {
    {"WithLineFeed", [](const std::string& h) { return "cdhash H\"" + h + "\"\n"; }},
    {"WithoutLineFeed", [](const std::string& h) { return "cdhash H\"" + h + "\""; }},
    {"FollowedByMoreLines", [](const std::string& h) { return "cdhash H\"" + h + "\"\nanything at all \r\n"; }},
};

INSTANTIATE_TEST_SUITE_P(PamModule, AcceptedRequirement, ::testing::ValuesIn(kAcceptedLines),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Once the agent is trusted it is asked, and only an exact "OK\n" followed by
// the end of the stream approves.

struct Reply {
    const char* name;
    FakeAgent::Behaviour behaviour;
    int status;
};

class AgentReply : public PamModule, public ::testing::WithParamInterface<Reply> {};

// Every reply, even a refusal, comes after the text was shown; the request is only recorded when
// the agent reads.
TEST_P(AgentReply, DecidesTheOutcome) {
    pamUser = user.c_str();
    startAgent(GetParam().behaviour);
    EXPECT_EQ(authenticate(), GetParam().status);
    EXPECT_TRUE(textShown());
    if (GetParam().behaviour.readRequest) {
        // The module sends one line naming sudo and its parent's name, e.g. "verify sudo from
        // bash\n".
        EXPECT_EQ(requests(), std::vector<std::string>{"verify sudo from " + parentName() + "\n"});
    }
}

// Keeps the other Behaviour defaults: it reads the request, then closes.
FakeAgent::Behaviour replying(std::vector<std::string> chunks) { return {.reply = std::move(chunks)}; }

// Approval needs "OK\n" and then the end of the stream within kReplyTimeoutMs; split reads are
// joined ("O" at 200 ms, "K\n" at 400 ms passes), but each chunk is written after its gap, so "O",
// "K", "\n" at 1400, 2800 and 4200 ms misses the 3000 ms deadline.
const Reply kReplies[] = {
    {"Ok", replying({"OK\n"}), PAM_SUCCESS},
    {"OkInTwoPieces", {.reply = {"O", "K\n"}, .gap = 200ms}, PAM_SUCCESS},
    {"Fail", replying({"FAIL\n"}), PAM_AUTH_ERR},
    {"OkWithoutLineFeed", replying({"OK"}), PAM_AUTH_ERR},
    {"OkThenMoreBytes", replying({"OK\nX"}), PAM_AUTH_ERR},
    {"OkThenAnotherLine", replying({"OK\n\n"}), PAM_AUTH_ERR},
    {"OkThenZeroByte", replying({std::string("OK\n\0", 4)}), PAM_AUTH_ERR},
    {"LowerCase", replying({"ok\n"}), PAM_AUTH_ERR},
    {"Okay", replying({"OKAY\n"}), PAM_AUTH_ERR},
    {"LeadingSpace", replying({" OK\n"}), PAM_AUTH_ERR},
    {"CarriageReturn", replying({"OK\r\n"}), PAM_AUTH_ERR},
    {"ClosesWithoutReply", replying({}), PAM_AUTH_ERR},
    {"ClosesBeforeReading", {.reply = {}, .readRequest = false}, PAM_AUTH_ERR},
    {"ThreeHundredBytesWithoutLineFeed", replying({std::string(300, 'x')}), PAM_AUTH_ERR},
    {"SaysNothing", {.reply = {}, .holdOpen = true}, PAM_AUTH_ERR},
    {"OkButNeverCloses", {.reply = {"OK\n"}, .holdOpen = true}, PAM_AUTH_ERR},
    // Each piece comes well within the time-out, the whole reply does not.
    {"OkTrickledPastTheDeadline", {.reply = {"O", "K", "\n"}, .gap = 1400ms}, PAM_AUTH_ERR},
};

INSTANTIATE_TEST_SUITE_P(PamModule, AgentReply, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(PamModule, SocketPathOfExactly103BytesIsUsed) {
    pamUser = user.c_str();
    const std::string prefix = root.string() + "/";
    const std::string tail = "%s/a.sock";
    // 103 = prefix + fill + home + 7; one byte shorter than the refused 104-byte case, so this
    // pins the exact limit.
    setSocketFormat(prefix + std::string(103 - prefix.size() - home.size() - (tail.size() - 2), 'x') + tail);
    ASSERT_EQ(socketPath.native().size(), 103u);
    startAgent();
    EXPECT_EQ(authenticate(), PAM_SUCCESS);
}

TEST_F(PamModule, AFailingConversationDoesNotChangeTheOutcome) {
    pamUser = user.c_str();
    // converse then records the message and returns PAM_CONV_ERR without responses.
    conversation.answer = PAM_CONV_ERR;
    startAgent();
    // The conversation failing changes nothing: the agent still decides.
    EXPECT_EQ(authenticate(), PAM_SUCCESS);
    EXPECT_TRUE(textShown());
}

// sudo's parent can name itself anything; the request must stay one line.
TEST_F(PamModule, ParentNameCannotBreakTheRequestLine) {
    pamUser = user.c_str();
    startAgent();
    // PR_GET_NAME writes up to 16 bytes including the end zero; 17 leaves the array terminated in
    // any case.
    char saved[17] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
    // Renames this thread, whose name the module reads as its parent's; the line feed is what must
    // not reach the request.
    ASSERT_EQ(::prctl(PR_SET_NAME, "sh\nverify x"), 0);

    pam_conv conv{converse, &conversation};
    pam_handle_t* pamh = nullptr;
    const std::string confdir = (root / "pam.d").string();
    ASSERT_EQ(::pam_start_confdir("veyra-test", pamUser, &conv, confdir.c_str(), &pamh), PAM_SUCCESS);
    const veyra_config config = moduleConfig();
    // The child runs the module, so that this process is the parent it names.
    const pid_t pid = ::fork();
    // The PAM status fits in the exit code; _exit skips gtest's cleanup in the child.
    if (pid == 0) ::_exit(veyra_authenticate(&config, pamh));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::pam_end(pamh, PAM_SUCCESS);
    ::prctl(PR_SET_NAME, saved);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), PAM_SUCCESS);
    // The line feed in the name arrives as '?', so the request stays one line.
    EXPECT_EQ(requests(), std::vector<std::string>{"verify sudo from sh?verify x\n"});
}

TEST_F(PamModule, SetcredAlwaysSucceeds) {
    // No handle is needed: both a plain call and PAM_DELETE_CRED succeed.
    EXPECT_EQ(pam_sm_setcred(nullptr, 0, 0, nullptr), PAM_SUCCESS);
    EXPECT_EQ(pam_sm_setcred(nullptr, PAM_DELETE_CRED, 0, nullptr), PAM_SUCCESS);
}

// ---------------------------------------------------------------------------
// The process that answers must be the pinned program itself, running as the
// application runs: alone with its socket, without a client's arguments,
// without a loader variable, non-dumpable and untraced. Anything less is an
// untrusted peer: PAM_IGNORE, nothing shown.

struct Untrusted {
    const char* name;
    FakeAgent::Behaviour behaviour;
    // Runs the case as nobody, through asPlainUser.
    bool plainUser = false;
};

// gtest prints this name instead of the parameter's raw bytes.
void PrintTo(const Untrusted& untrusted, std::ostream* out) { *out << untrusted.name; }

class UntrustedAgent : public PamModule, public ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedAgent, IsNotAsked) {
    pamUser = user.c_str();
    if (GetParam().plainUser) asPlainUser();
    // asPlainUser's assertions only return from asPlainUser; this stops the case as well.
    ASSERT_FALSE(HasFatalFailure());
    agent = std::make_unique<FakeAgent>(socketPath, GetParam().behaviour);
    EXPECT_EQ(authenticate(), PAM_IGNORE);
    EXPECT_TRUE(conversation.messages.empty());
    EXPECT_TRUE(requests().empty());
}

// Impostor cases: another process listens and keeps the socket, while the credentials name the
// pinned program; the others change only how the agent runs, and Dumpable runs as nobody since the
// fixture notes only a non-root user shows dumpability.
const Untrusted kUntrusted[] = {
    // The owner's process listened, left a child holding the socket and then
    // became the pinned program in a client mode: the credentials name the
    // pinned program, the child answers.
    {"ListenedThenBecameTheAgentsClient", {.arguments = {"test"}, .impostor = true}},
    // The same, the pinned program running as the application does.
    {"ListenerKeptByAnotherProcess", {.impostor = true}},
    // The same, with the other process's copy in a thread that has a
    // descriptor table of its own.
    {"ListenerHiddenInAThreadOfAnotherProcess", {.environment = {"VEYRA_IMPOSTOR_HIDE=1"}, .impostor = true}},
    {"ClientModeTest", {.arguments = {"test"}}},
    {"ClientModeEnroll", {.arguments = {"enroll"}}},
    {"LdPreload", {.environment = {"LD_PRELOAD=/nonexistent/libveyra-none.so"}}},
    {"LdLibraryPath", {.environment = {"LD_LIBRARY_PATH=/nonexistent"}}},
    {"LdAudit", {.environment = {"LD_AUDIT=/nonexistent/libveyra-none.so"}}},
    {"Dumpable", {.user = kNobody, .dumpable = true}, true},
    // Whoever made the namespace may debug the agent in it.
    {"InAUserNamespaceOfItsOwn", {.userNamespace = true}},
};

INSTANTIATE_TEST_SUITE_P(PamModule, UntrustedAgent, ::testing::ValuesIn(kUntrusted),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the names of the agent's variables count, however long they are and
// wherever a chunk of the environment ends.
TEST_F(PamModule, OnlyTheNamesOfTheAgentsVariablesCount) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        int status;
    };
    // Two 10000-byte values push the later variable's name far into the environment, across any
    // read chunk.
    const std::string longValue(10000, 'x');
    // Only a variable's name decides: LD_PRELOAD inside a value passes, an "LDX_" name passes,
    // while an "LD_" name of any length, QT_PLUGIN_PATH and GIO_EXTRA_MODULES refuse.
    const Case cases[] = {
        {"a loader variable named in a value", {"NOTE=LD_PRELOAD=/nonexistent/x.so"}, PAM_SUCCESS},
        {"long values around it", {"A=" + longValue, "B=" + longValue, "QT_PLUGIN_PATH=/nonexistent"}, PAM_IGNORE},
        {"a loader variable with a long name", {"LD_" + std::string(60, 'X') + "=1"}, PAM_IGNORE},
        {"a long name that merely starts alike", {"LDX_" + std::string(60, 'X') + "=1"}, PAM_SUCCESS},
        {"a plug-in path of the toolkit", {"QT_PLUGIN_PATH=/nonexistent"}, PAM_IGNORE},
        {"GIO modules", {"GIO_EXTRA_MODULES=/nonexistent"}, PAM_IGNORE},
    };
    pamUser = user.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting first lets the old agent unlink the socket before the new one binds the same
        // path.
        agent.reset();
        agent = std::make_unique<FakeAgent>(socketPath, FakeAgent::Behaviour{.environment = c.environment});
        // Cleared so each case's messages start empty.
        conversation.messages.clear();
        EXPECT_EQ(authenticate(), c.status);
    }
}

TEST_F(PamModule, AnAgentOfAPlainUserIsAsked) {
    asPlainUser();
    ASSERT_FALSE(HasFatalFailure());
    // The agent runs as nobody, the PAM user, with its socket in nobody's 0700 folder.
    agent = std::make_unique<FakeAgent>(socketPath, FakeAgent::Behaviour{.user = kNobody});
    EXPECT_EQ(authenticate(), PAM_SUCCESS);
    EXPECT_EQ(requests().size(), 1u);
}

// The agent listened and was asked, but the verdict came while another
// process held its socket: it is no approval.
TEST_F(PamModule, AVerdictWhileAnotherProcessHoldsTheSocketIsARefusal) {
    pamUser = user.c_str();
    // The agent accepts and is asked, but its child keeps the listening socket, so the module gets
    // its verdict while another process holds the socket.
    agent = std::make_unique<FakeAgent>(socketPath, FakeAgent::Behaviour{.childAnswers = true});
    EXPECT_EQ(authenticate(), PAM_AUTH_ERR);
    // The request was sent once; the verdict is what the module rejects.
    EXPECT_EQ(requests().size(), 1u);
}

// A debugger attached to the agent could make it answer anything.
TEST_F(PamModule, ATracedAgentIsNotAsked) {
    pamUser = user.c_str();
    startAgent();
    // PTRACE_SEIZE attaches without stopping the agent, so it could still answer; the module must
    // see the tracer and step aside.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, agent->pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(authenticate(), PAM_IGNORE);
    EXPECT_TRUE(requests().empty());
    ::ptrace(PTRACE_DETACH, agent->pid(), nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// A session that came over the network cannot be told from its environment
// alone, which the user controls: where logind runs, sudo's own session
// decides.

struct FakeLogind {
    // Values the five callbacks return, set per case; `asked` and `askedUser` record which process
    // and user the module asked about.
    static inline int running = 0;
    static inline int session = 0;  // below 0: sudo is in no session
    static inline int remote = 0;
    static inline const char* seat = nullptr;
    static inline bool display = false;  // the user has a graphical session
    static inline pid_t asked = 0;
    static inline uid_t askedUser = 0;

    static int isRunning() { return running; }
    static int pidGetSession(pid_t pid, char** name) {
        asked = pid;
        // A negative value is returned as the error, e.g. -ENODATA means sudo's process is in no
        // session.
        if (session < 0) return session;
        *name = strdup("c7");
        return 0;
    }
    // The same answer for every session, both sudo's own and the user's display session.
    static int sessionIsRemote(const char*) { return remote; }
    static int sessionGetSeat(const char*, char** name) {
        if (!seat) return -ENODATA;
        *name = strdup(seat);
        return 0;
    }
    static int uidGetDisplay(uid_t uid, char** name) {
        askedUser = uid;
        if (!display) return -ENODATA;
        *name = strdup("c9");
        return 0;
    }
    // The table the module gets through config.logind in place of logind itself.
    static constexpr veyra_logind calls{isRunning, pidGetSession, sessionIsRemote, sessionGetSeat, uidGetDisplay};
};

struct SessionCase {
    const char* name;
    int running, session, remote;
    const char* seat;
    bool display;
    const char* sshConnection;
    int status;
};

class Session : public PamModule, public ::testing::WithParamInterface<SessionCase> {};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

TEST_P(Session, DecidesWhetherTheAgentIsAsked) {
    const SessionCase& c = GetParam();
    pamUser = user.c_str();
    // Static members keep their values between cases, so each one is set here, along with the two
    // records.
    FakeLogind::running = c.running;
    FakeLogind::session = c.session;
    FakeLogind::remote = c.remote;
    FakeLogind::seat = c.seat;
    FakeLogind::display = c.display;
    FakeLogind::asked = 0;
    FakeLogind::askedUser = 0;
    if (c.sshConnection) ::setenv("SSH_CONNECTION", c.sshConnection, 1);
    // Only this case's configuration takes the fake logind.
    configure = [](veyra_config& config) { config.logind = &FakeLogind::calls; };
    startAgent();
    EXPECT_EQ(authenticate(), c.status);
    // The agent is asked exactly when the outcome is an approval.
    EXPECT_EQ(requests().size(), c.status == PAM_SUCCESS ? 1u : 0u);
    // sudo's own process: the module runs inside it.
    if (c.running && !c.sshConnection) {
        EXPECT_EQ(FakeLogind::asked, ::getpid());
        if (c.session < 0) {
            EXPECT_EQ(FakeLogind::askedUser, ::geteuid());
        }
    }
}

const char* const kSsh = "192.0.2.1 50000 192.0.2.2 22";

// Fields: running, session, remote, seat, display, SSH variable, status; e.g.
// InNoSessionWithALocalDisplay: no session, so the user's display session decides, and it is local
// on seat0, so it passes; NoLogind ignores remote and seat and only the SSH variables count.
const SessionCase kSessions[] = {
    {"LocalOnASeat", 1, 0, 0, "seat0", false, nullptr, PAM_SUCCESS},
    {"RemoteWithItsEnvironmentCleared", 1, 0, 1, nullptr, false, nullptr, PAM_IGNORE},
    {"RemoteThoughOnASeat", 1, 0, 1, "seat0", false, nullptr, PAM_IGNORE},
    {"OnNoSeat", 1, 0, 0, nullptr, false, nullptr, PAM_IGNORE},
    {"LocalOnASeatWithSshVariables", 1, 0, 0, "seat0", false, kSsh, PAM_IGNORE},
    // sudo under the user's service manager (a terminal started as a
    // service): the user's graphical session decides.
    {"InNoSessionWithALocalDisplay", 1, -ENODATA, 0, "seat0", true, nullptr, PAM_SUCCESS},
    {"InNoSessionWithARemoteDisplay", 1, -ENODATA, 1, nullptr, true, nullptr, PAM_IGNORE},
    {"InNoSessionAndNoDisplay", 1, -ENODATA, 0, "seat0", false, nullptr, PAM_IGNORE},
    // Without logind the environment is all there is.
    {"NoLogind", 0, 0, 1, nullptr, false, nullptr, PAM_SUCCESS},
    {"NoLogindWithSshVariables", 0, 0, 0, "seat0", false, kSsh, PAM_IGNORE},
};

INSTANTIATE_TEST_SUITE_P(PamModule, Session, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The owner can replace the socket file between the module's look at it and
// its connection: the module must talk to the very socket it looked at.

TEST_F(PamModule, ASocketSwappedForALinkAfterTheCheckIsNotFollowed) {
    pamUser = user.c_str();
    startAgent();
    struct Swap {
        fs::path link, target;
    } swap{socketPath, socketPath.parent_path() / "elsewhere.sock"};
    // A second listening agent at the target, so following the link would reach a live peer.
    FakeAgent elsewhere(swap.target, {});
    configure = [&swap](veyra_config& config) {
        // Called between the module's check and its connect; a new link is renamed over the socket
        // path in one step, so the path never goes missing.
        config.before_connect = [](void* data) {
            const Swap& s = *static_cast<Swap*>(data);
            const fs::path replacement = s.link.string() + ".new";
            fs::create_symlink(s.target, replacement);
            fs::rename(replacement, s.link);
        };
        // The hook receives &swap back as its data pointer.
        config.before_connect_data = &swap;
    };
    EXPECT_EQ(authenticate(), PAM_SUCCESS);
    // elsewhere got nothing and the first agent got exactly one request: the checked socket was
    // used.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// The peer's executable is read while sudo waits: it must not take longer
// than the module's bound, however large or slow the file.

TEST_F(PamModule, AHugeAgentExecutableIsNotReadThrough) {
    pamUser = user.c_str();
    // Sparse: costs no disk, but reading it through takes many seconds.
    const fs::path huge = root / "huge-agent";
    fs::copy_file(FakeAgent::program(), huge);
    // 8 << 30 is 8 GiB; resizing only extends the file's length.
    fs::resize_file(huge, std::uintmax_t{8} << 30);
    ::chmod(huge.c_str(), 0755);
    agent = std::make_unique<FakeAgent>(socketPath, FakeAgent::Behaviour{.copy = huge});
    // Limits the trust checks to 1000 ms; the case allows 5 s to cover start-up and teardown.
    configure = [](veyra_config& config) { config.trust_timeout_ms = 1000; };
    const auto start = std::chrono::steady_clock::now();
    // A hash cut short counts as an untrusted peer: PAM_IGNORE, no request.
    EXPECT_EQ(authenticate(), PAM_IGNORE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(requests().empty());
}

struct Hashing {
    const char* name;
    std::string written;
    bool writerStaysOpen;
    // The byte limit passed to veyra_hash_bounded; `hex` empty means hashing must fail.
    long long maxBytes;
    std::optional<std::string> hex;
};

void PrintTo(const Hashing& c, std::ostream* out) { *out << c.name; }

// Not a PamModule: no installation or agent, only veyra_hash_bounded.
class BoundedHash : public ::testing::TestWithParam<Hashing> {};

// A pipe stands for a file on a mount that stops answering.
TEST_P(BoundedHash, EndsWithinItsBounds) {
    const Hashing& c = GetParam();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // A few bytes fit in the pipe buffer, so this write does not block.
    ASSERT_EQ(::write(pipe[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    // Closing the writer gives the end of stream; with it left open the read side waits for more.
    if (!c.writerStaysOpen) ::close(pipe[1]);
    // 40 hex digits and a terminating zero.
    char hex[41] = {};
    const auto start = std::chrono::steady_clock::now();
    const int hashed = veyra_hash_bounded(pipe[0], c.maxBytes, 300, hex);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(pipe[0]);
    // Closed only after hashing, so the open writer lasted through the whole call.
    if (c.writerStaysOpen) ::close(pipe[1]);
    // A nonzero return means success, and only the cases that give a digest expect it.
    EXPECT_EQ(hashed != 0, c.hex.has_value());
    if (c.hex) {
        EXPECT_EQ(std::string(hex), *c.hex);
    }
    EXPECT_LT(took, 5s);
}

// A limit equal to the length still hashes ("abc" with 3), one byte over fails ("abcd" with 3),
// and a stream that never ends fails within the 5 s check.
const Hashing kHashings[] = {
    {"Complete", "abc", false, 1 << 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Empty", "", false, 1 << 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"ExactlyTheLimit", "abc", false, 3, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"OverTheLimit", "abcd", false, 3, std::nullopt},
    {"NeverEnds", "abc", true, 1 << 20, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(PamModule, BoundedHash, ::testing::ValuesIn(kHashings),
                         [](const auto& info) { return std::string(info.param.name); });
