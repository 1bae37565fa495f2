// sudo on this machine, for real: the bundle's script installs the built
// module with the command Veyra shows, a user with a sudoers entry runs sudo,
// and a fake agent of that user answers. Needs root; puts the machine back as
// it was on every way out, and repairs what a killed run left behind at the
// start of the next one.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/sudo/SudoSetup.h"
#include "tests/pam/Sha1sum.h"
#include "tests/sudo-setup/Shell.h"
#include "tests/support/SharedFaces.h"
#include "tests/support/SudoMachine.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "veyra-sudo-test";
constexpr const char* kShown = "Veyra: look at the camera and blink.";
const fs::path kState = "/var/tmp/veyra-sudo-machine-test";
const fs::path kSudoers = "/etc/sudoers.d/veyra-sudo-test";
using SudoMachine::account;
using SudoMachine::sudoService;
const std::string kResources = VEYRA_TEST_RESOURCES;

// Everything a run changes, put back from what it wrote down first. Safe to
// run at any point, any number of times.
void restoreMachine() {
    if (!fs::exists(kState)) return;
    const std::string pid = Shell::read(kState / "agent.pid");
    if (!pid.empty()) {
        // Only if that process is still the test user's.
        const std::optional<passwd> user = account(kUser);
        struct stat st {};
        if (user && ::stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == user->pw_uid)
            ::kill(std::stoi(pid), SIGKILL);
    }
    SudoMachine::restore(kState, kUser, kSudoers);
}

}  // namespace

class SudoOnThisMachine : public ::testing::Test {
public:
    void SetUp() override {
        REQUIRE_SUDO_MACHINE("installs into /etc/pam.d");
        lock = SudoMachine::holdLock();
        ASSERT_GE(lock, 0);
        restoreMachine();
        if (SudoMachine::installedHere())
            GTEST_SKIP() << "Veyra's sudo integration is installed on this machine; left alone";

        // Written down before anything changes.
        originalSudo = Shell::read(sudoService);
        originalSudoI = Shell::read(SudoMachine::sudoLoginService);
        SudoMachine::writeDown(kState);
        fs::create_directories(kState / "bin");
        ::chmod((kState / "bin").c_str(), 0755);
        changed = true;

        password = SudoMachine::randomPassword();
        ASSERT_EQ(Shell::run(std::string("useradd --create-home --shell /bin/sh ") + kUser).status, 0);
        ASSERT_EQ(Shell::run("echo " + std::string(kUser) + ":" + password + " | chpasswd").status, 0);
        Shell::write(kSudoers, std::string(kUser) + " ALL=(ALL) ALL\n");
        ::chmod(kSudoers.c_str(), 0440);
        const std::optional<passwd> user = account(kUser);
        ASSERT_TRUE(user);
        uid = user->pw_uid;
        gid = user->pw_gid;
        home = user->pw_dir;
        socket = home / ".local/share/veyra/agent.sock";
        record = home / "requests";

        // The agent Veyra trusts, and one that is not it (the same program
        // with one byte more).
        fs::copy_file(VEYRA_FAKE_AGENT, agentProgram);
        fs::copy_file(VEYRA_FAKE_AGENT, otherProgram);
        std::ofstream(otherProgram, std::ios::app) << '\n';
        ::chmod(agentProgram.c_str(), 0755);
        ::chmod(otherProgram.c_str(), 0755);
        requirement = "cdhash H\"" + sha1sumOf(agentProgram) + "\"";

        // The very command Veyra shows, run as the user would paste it.
        const std::optional<std::string> enable = SudoSetup::command(true, kResources, requirement);
        ASSERT_TRUE(enable);
        const Shell::Run enabled = Shell::run(*enable);
        ASSERT_EQ(enabled.status, 0) << enabled.output;
        ASSERT_EQ(SudoSetup::status(SudoSetup::Installation::under("/"), requirement), SudoSetup::Status::on);
    }

    void TearDown() override {
        stopAgent();
        if (changed) {
            const std::optional<std::string> disable = SudoSetup::command(false, kResources, requirement);
            if (disable) {
                const Shell::Run disabled = Shell::run(*disable);
                EXPECT_EQ(disabled.status, 0) << disabled.output;
                EXPECT_EQ(Shell::read(sudoService), originalSudo);
                EXPECT_EQ(Shell::read(SudoMachine::sudoLoginService), originalSudoI);
            }
            restoreMachine();
        }
        if (lock >= 0) ::close(lock);
    }

    // Starts `program` as the test user, answering `reply`, and waits until
    // it listens.
    void startAgent(const fs::path& program, const std::string& reply) {
        stopAgent();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        agent = ::fork();
        ASSERT_GE(agent, 0);
        if (agent == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
            const std::string socketVariable = "VEYRA_FAKE_AGENT_SOCKET=" + socket.string();
            const std::string replyVariable = "VEYRA_FAKE_AGENT_REPLY=" + reply;
            const std::string recordVariable = "VEYRA_FAKE_AGENT_RECORD=" + record.string();
            const char* const environment[] = {socketVariable.c_str(), replyVariable.c_str(), recordVariable.c_str(),
                                               nullptr};
            ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), environment);
            ::_exit(127);
        }
        ::close(ready[1]);
        Shell::write(kState / "agent.pid", std::to_string(agent));
        pollfd wait{ready[0], POLLIN, 0};
        char line[6] = {};
        const bool listening = ::poll(&wait, 1, 20000) == 1 && ::read(ready[0], line, 5) == 5;
        ::close(ready[0]);
        ASSERT_TRUE(listening && std::string(line) == "ready") << "the fake agent did not start";
    }

    void stopAgent() {
        if (agent <= 0) return;
        ::kill(agent, SIGKILL);
        ::waitpid(agent, nullptr, 0);
        agent = -1;
        fs::remove(kState / "agent.pid");
    }

    // sudo as the test user, from a clean environment (no SSH variables of
    // whoever runs the test), with `input` on its standard input.
    Shell::Run sudo(const std::string& input, const std::string& environment = "", const std::string& options = "") {
        // "; exit" keeps the shell as sudo's parent, so the request names it.
        const std::string script =
            "printf '%s' " + SudoSetup::quoted(input) + " | sudo -S -k " + options + " true; exit $?";
        return Shell::run("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C " + environment +
                          " setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                          " --init-groups /bin/sh -c " + SudoSetup::quoted(script));
    }

    static bool asksForPassword(const Shell::Run& run) {
        return run.output.find(std::string("password for ") + kUser) != std::string::npos;
    }
    static bool showsVeyra(const Shell::Run& run) { return run.output.find(kShown) != std::string::npos; }

    int lock = -1;
    bool changed = false;
    std::string originalSudo, originalSudoI, password, requirement;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path home, socket, record;
    const fs::path agentProgram = kState / "bin/veyra-fake-agent";
    const fs::path otherProgram = kState / "bin/other-agent";
    pid_t agent = -1;
};

TEST_F(SudoOnThisMachine, WithoutAnAgentSudoAsksForThePassword) {
    const Shell::Run wrong = sudo("wrong\n");
    EXPECT_NE(wrong.status, 0) << wrong.output;
    EXPECT_TRUE(asksForPassword(wrong)) << wrong.output;
    EXPECT_FALSE(showsVeyra(wrong)) << wrong.output;

    const Shell::Run right = sudo(password + "\n");
    EXPECT_EQ(right.status, 0) << right.output;
}

TEST_F(SudoOnThisMachine, AnApprovingAgentLetsSudoThroughWithoutAPassword) {
    startAgent(agentProgram, "OK");
    const Shell::Run run = sudo("");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(showsVeyra(run)) << run.output;
    EXPECT_FALSE(asksForPassword(run)) << run.output;
    EXPECT_EQ(Shell::read(record), "verify sudo from sh\n");
}

TEST_F(SudoOnThisMachine, ARefusingAgentLeavesSudoToThePassword) {
    startAgent(agentProgram, "FAIL");
    const Shell::Run wrong = sudo("wrong\n");
    EXPECT_NE(wrong.status, 0) << wrong.output;
    EXPECT_TRUE(showsVeyra(wrong)) << wrong.output;
    EXPECT_TRUE(asksForPassword(wrong)) << wrong.output;

    const Shell::Run right = sudo(password + "\n");
    EXPECT_EQ(right.status, 0) << right.output;
}

// sudo asks for the password as if the module were not there: nothing shown,
// nothing sent to the agent.
TEST_F(SudoOnThisMachine, UntrustedSituationsAreLeftToThePassword) {
    struct Case {
        const char* name;
        void (*arrange)(SudoOnThisMachine&);
        std::string environment;
    };
    const Case cases[] = {
        {"an agent that is another program", [](SudoOnThisMachine& t) { t.startAgent(t.otherProgram, "OK"); }, ""},
        {"a remote session", [](SudoOnThisMachine& t) { t.startAgent(t.agentProgram, "OK"); },
         "SSH_CONNECTION='192.0.2.1 50000 192.0.2.2 22'"},
        {"a group-writable requirement file",
         [](SudoOnThisMachine& t) {
             t.startAgent(t.agentProgram, "OK");
             ::chmod(std::string(SudoSetup::requirementFile).c_str(), 0664);
         },
         ""},
        {"a requirement file that is a link",
         [](SudoOnThisMachine& t) {
             t.startAgent(t.agentProgram, "OK");
             const fs::path file(SudoSetup::requirementFile);
             fs::rename(file, SudoMachine::configDir / "real.requirement");
             fs::create_symlink(SudoMachine::configDir / "real.requirement", file);
         },
         ""},
        {"a socket of another user",
         [](SudoOnThisMachine& t) {
             t.startAgent(t.agentProgram, "OK");
             ASSERT_EQ(::chown(t.socket.c_str(), 0, 0), 0);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        const Shell::Run run = sudo("", c.environment);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_TRUE(asksForPassword(run)) << run.output;
        EXPECT_FALSE(showsVeyra(run)) << run.output;
        EXPECT_EQ(Shell::read(record), "") << run.output;

        // Back to a sound installation for the next case.
        stopAgent();
        fs::remove(record);
        const fs::path file(SudoSetup::requirementFile);
        fs::remove(file);
        fs::remove(SudoMachine::configDir / "real.requirement");
        Shell::write(file, requirement + "\n");
        ::chmod(file.c_str(), 0644);
    }
}

TEST_F(SudoOnThisMachine, DisableLeavesThePamConfigurationAsItWas) {
    const Shell::Run disabled = Shell::run(*SudoSetup::command(false, kResources, requirement));
    ASSERT_EQ(disabled.status, 0) << disabled.output;
    EXPECT_EQ(Shell::read(sudoService), originalSudo);
    EXPECT_EQ(Shell::read(SudoMachine::sudoLoginService), originalSudoI);
    EXPECT_EQ(fs::exists(SudoMachine::sudoLocal), fs::exists(kState / "sudo_local"));
    EXPECT_FALSE(fs::exists(fs::path(SudoSetup::module)));
    EXPECT_EQ(SudoSetup::status(), SudoSetup::Status::off);

    startAgent(agentProgram, "OK");
    const Shell::Run withoutPassword = sudo("");
    EXPECT_NE(withoutPassword.status, 0) << withoutPassword.output;
    EXPECT_FALSE(showsVeyra(withoutPassword)) << withoutPassword.output;
    EXPECT_EQ(sudo(password + "\n").status, 0);
}

// Debian's "sudo -i" authenticates through a service of its own.
TEST_F(SudoOnThisMachine, SudoDashIAsksTheAgentToo) {
    if (!fs::exists(SudoMachine::sudoLoginService)) GTEST_SKIP() << "this sudo has no service of its own for -i";
    startAgent(agentProgram, "OK");
    const Shell::Run run = sudo("", "", "-i");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(showsVeyra(run)) << run.output;
    EXPECT_FALSE(asksForPassword(run)) << run.output;
}

// The status reads the installed services: an include of the module's file
// that comes after the password step does not let the face go first.
TEST_F(SudoOnThisMachine, AnIncludeAfterThePasswordStepIsNotOn) {
    const std::string installed = Shell::read(sudoService);
    const std::string added = "# Added by Veyra sudo-setup, removed by its disable\n@include sudo_local\n";
    const std::size_t at = installed.find(added);
    ASSERT_NE(at, std::string::npos) << installed;
    std::string late = installed;
    late.erase(at, added.size());
    const std::size_t step = late.find("@include common-auth\n");
    ASSERT_NE(step, std::string::npos) << late;
    late.insert(step + std::string("@include common-auth\n").size(), added);
    Shell::write(sudoService, late);
    EXPECT_EQ(SudoSetup::status(SudoSetup::Installation::under("/"), requirement), SudoSetup::Status::off);

    Shell::write(sudoService, installed);
    EXPECT_EQ(SudoSetup::status(SudoSetup::Installation::under("/"), requirement), SudoSetup::Status::on);
}
