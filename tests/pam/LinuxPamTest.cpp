// The module as sudo meets it: loaded by the system's Linux-PAM from a
// service file, its statuses read by the stack's control flags.

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pam/FakeAgent.h"

namespace fs = std::filesystem;

namespace {

// The only info message the module shows; every case that reaches the agent expects exactly this
// one line.
constexpr const char* kShown = "Veyra: look at the camera and blink.";

// Records only PAM_TEXT_INFO messages and hands back a zeroed array of `count` responses, which
// the PAM library frees; a count of zero or less is a conversation error.
int collect(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0) return PAM_CONV_ERR;
    auto* seen = static_cast<std::vector<std::string>*>(data);
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_TEXT_INFO) seen->push_back(messages[i]->msg);
    }
    *responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    return PAM_SUCCESS;
}

// The mode is set after writing so the process umask cannot change it.
void writeFile(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

}  // namespace

// The test copy of the module reads its installation under
// VEYRA_PAM_TEST_ROOT, which every case here shares: each holds a lock on it.
class LinuxPam : public ::testing::Test {
protected:
    void SetUp() override {
        // Every case of every test process using the same root blocks here until the lock is free;
        // closing it in TearDown releases it.
        lock = ::open(VEYRA_PAM_TEST_ROOT ".lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        // The skip comes after the lock is taken, and TearDown still closes it.
        if (::geteuid() != 0) GTEST_SKIP() << "the module trusts only an installation owned by root";

        const passwd* self = ::getpwuid(::geteuid());
        ASSERT_NE(self, nullptr);
        user = self->pw_name;

        // Clears anything an earlier run left under the shared root.
        fs::remove_all(root);
        const fs::path config = root / "usr/local/etc/veyra";
        fs::create_directories(config);
        // Sets 0755 on every folder from the config folder up to and including root itself, e.g.
        // veyra, etc, local, usr, then root, and stops at root's parent.
        for (fs::path p = config; p != root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        writeFile(config / "agent.requirement", "cdhash H\"" + sha1sumOf(FakeAgent::program()) + "\"\n");

        // Joined as strings because fs::path's / with an absolute pw_dir such as "/root" would
        // discard `root`; this gives "<root>/root/.local/share/veyra/agent.sock".
        socket = fs::path(root.string() + self->pw_dir) / ".local/share/veyra/agent.sock";
        fs::create_directories(socket.parent_path());

        fs::create_directories(root / "pam.d");
        // As the installation writes it for sudo: the password decides
        // whenever the face did not approve.
        writeFile(root / "pam.d/sudo-like",
                  std::string("auth sufficient ") + VEYRA_TEST_MODULE + "\nauth required pam_deny.so\n");
        // Each outcome distinct: ignoring hands over to a module that answers
        // "permission denied", a refusal ends the stack with the module's own
        // status.
        writeFile(root / "pam.d/veyra-alone", std::string("auth [success=done ignore=ignore default=die] ") +
                                                  VEYRA_TEST_MODULE +
                                                  "\nauth required pam_debug.so auth=perm_denied\n");
    }

    // The agent goes first so its socket is unlinked before the folder is removed; the lock is
    // released last.
    void TearDown() override {
        agent.reset();
        ::unsetenv("SSH_CONNECTION");
        std::error_code error;
        fs::remove_all(root, error);
        if (lock >= 0) ::close(lock);
    }

    void startAgent(std::string reply) {
        // The old agent's destructor unlinks the socket path, so it must run before the new agent
        // binds there, not after.
        agent.reset();
        agent = std::make_unique<FakeAgent>(socket, FakeAgent::Behaviour{.reply = {std::move(reply)}});
    }

    struct Outcome {
        int authenticate = -1;
        int setcred = -1;
        std::vector<std::string> shown;
    };

    Outcome run(const char* service) {
        Outcome outcome;
        pam_conv conv{collect, &outcome.shown};
        pam_handle_t* pamh = nullptr;
        const std::string confdir = (root / "pam.d").string();
        // Reads the service file from the test's pam.d instead of the system's.
        if (::pam_start_confdir(service, user.c_str(), &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) {
            ADD_FAILURE() << "pam_start_confdir " << service;
            return outcome;
        }
        outcome.authenticate = ::pam_authenticate(pamh, 0);
        // setcred runs even after a failed authentication, as a stack would call it; pam_end
        // receives the authentication status.
        outcome.setcred = ::pam_setcred(pamh, PAM_ESTABLISH_CRED);
        ::pam_end(pamh, outcome.authenticate);
        return outcome;
    }

    const fs::path root = VEYRA_PAM_TEST_ROOT;
    int lock = -1;
    std::string user;
    fs::path socket;
    std::unique_ptr<FakeAgent> agent;
};

TEST_F(LinuxPam, ApprovalIsEnoughForASudoStack) {
    startAgent("OK\n");
    const Outcome outcome = run("sudo-like");
    EXPECT_EQ(outcome.authenticate, PAM_SUCCESS);
    EXPECT_EQ(outcome.setcred, PAM_SUCCESS);
    EXPECT_EQ(outcome.shown, std::vector<std::string>{kShown});
    // The agent saw exactly one request, so approval came from asking it.
    EXPECT_EQ(agent->requests().size(), 1u);
}

TEST_F(LinuxPam, RefusalLeavesASudoStackToTheNextModule) {
    startAgent("FAIL\n");
    const Outcome outcome = run("sudo-like");
    // The module's refusal does not end the "sufficient" line, so pam_deny decides with
    // PAM_AUTH_ERR.
    EXPECT_EQ(outcome.authenticate, PAM_AUTH_ERR);
    EXPECT_EQ(outcome.shown, std::vector<std::string>{kShown});
}

// Under "veyra-alone" each outcome differs: success=done gives PAM_SUCCESS, a refusal hits
// default=die and returns PAM_AUTH_ERR, and PAM_IGNORE falls through to pam_debug's
// PAM_PERM_DENIED.
TEST_F(LinuxPam, StatusesReachTheStackAsTheyAre) {
    struct Case {
        const char* name;
        const char* reply;  // nullptr: no agent
        bool remote;
        int status;
        std::vector<std::string> shown;
    };
    // pam_debug announces itself, which shows that the stack went on.
    const std::string handedOver = "auth=perm_denied";
    const Case cases[] = {
        {"approved", "OK\n", false, PAM_SUCCESS, {kShown}},
        {"refused", "FAIL\n", false, PAM_AUTH_ERR, {kShown}},
        {"no agent: ignored", nullptr, false, PAM_PERM_DENIED, {handedOver}},
        {"remote session: ignored", "OK\n", true, PAM_PERM_DENIED, {handedOver}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting without starting leaves no listener, which is the "no agent" case.
        agent.reset();
        if (c.reply) startAgent(c.reply);
        // Set only for the remote case and cleared straight after the run, so the next case is
        // local again.
        if (c.remote) ::setenv("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22", 1);
        const Outcome outcome = run("veyra-alone");
        ::unsetenv("SSH_CONNECTION");
        EXPECT_EQ(outcome.authenticate, c.status);
        EXPECT_EQ(outcome.shown, c.shown);
    }
}

// sudo loads the module with every symbol bound at once; it must offer the
// two authentication entry points and nothing else.
TEST(BuiltPamModule, ExportsOnlyTheAuthenticationEntryPoints) {
    // RTLD_NOW resolves every symbol at load, so an unresolved reference fails here as it would in
    // sudo.
    void* module = ::dlopen(VEYRA_BUILT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(module, "pam_sm_authenticate"), nullptr);
    EXPECT_NE(::dlsym(module, "pam_sm_setcred"), nullptr);
    // Entry points of other PAM groups and the module's own internal functions must all stay
    // hidden.
    for (const char* absent : {"pam_sm_acct_mgmt", "pam_sm_open_session", "pam_sm_close_session", "pam_sm_chauthtok",
                               "veyra_authenticate", "veyra_sha1_init"}) {
        EXPECT_EQ(::dlsym(module, absent), nullptr) << absent;
    }
    ::dlclose(module);
}
