// sudo with a face, all of it real: a user with a sudoers entry, the bundle's
// installation script run with the command Veyra shows, Linux-PAM loading the
// built module, and Veyra itself running as that user under Xvfb, with faces
// enrolled from photos and a clip played as its camera. A stand-in terminal
// puts its window in front and runs sudo. Needs root; puts the machine back
// as it was on every way out, and repairs what a killed run left behind at
// the start of the next one.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/sudo/SudoSetup.h"
#include "tests/pam/Sha1sum.h"
#include "tests/sudo-setup/Shell.h"
#include "tests/support/OpenToOthers.h"
#include "tests/support/ProcessLaunch.h"
#include "tests/support/SharedFaces.h"
#include "tests/support/SudoMachine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "veyra-e2e-test";
constexpr const char* kShown = "Veyra: look at the camera and blink.";
const fs::path kState = "/var/tmp/veyra-sudo-e2e-test";
const fs::path kSudoers = "/etc/sudoers.d/veyra-e2e-test";
using SudoMachine::account;
using SudoMachine::pamDir;
using SudoMachine::sudoLocal;
using SudoMachine::sudoService;
const fs::path kXvfb = "/usr/bin/Xvfb";
const fs::path kBin = VEYRA_TEST_BIN;
const fs::path kResources = VEYRA_TEST_RESOURCES;
const fs::path kFrontTerminal = VEYRA_FRONT_TERMINAL;
const fs::path kImpostor = VEYRA_IMPOSTOR;
const fs::path kApprovePreload = VEYRA_APPROVE_PRELOAD;
const fs::path kAttach = VEYRA_ATTACH;
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
using TestProcess::end;
using TestProcess::firstLine;
using TestProcess::Identity;
using TestProcess::killProcessesOf;
using TestProcess::launch;
using TestProcess::Launch;
using TestProcess::Outcome;
using TestProcess::runToEnd;

// Everything a run changes, put back from what it wrote down first. Safe to
// run at any point, any number of times.
void restoreMachine() {
    if (!fs::exists(kState)) return;
    const std::string xvfb = firstLine(kState / "xvfb.pid");
    if (!xvfb.empty() && firstLine("/proc/" + xvfb + "/comm") == "Xvfb") ::kill(std::stoi(xvfb), SIGTERM);
    if (const std::optional<passwd> user = account(kUser)) killProcessesOf(user->pw_uid);
    SudoMachine::restore(kState, kUser, kSudoers);
}

// One sudo run through the stand-in terminal.
struct SudoRun {
    int status = -1;
    std::string output;
    double seconds = 0;             // from starting sudo to its end
    std::optional<double> request;  // until the module showed its line and asked the agent
};

SudoRun sudoRunFrom(const Outcome& run) {
    SudoRun result;
    result.output = run.output;
    static const std::regex report(R"(front-terminal: status (\d+), ran ([0-9.]+) s, prompt after ([0-9.]+|-) s)");
    std::smatch found;
    if (run.status != 0 || !std::regex_search(run.output, found, report)) return result;
    result.status = std::stoi(found[1]);
    result.seconds = std::stod(found[2]);
    if (found[3] != "-") result.request = std::stod(found[3]);
    return result;
}

}  // namespace

class SudoWithAFace : public ::testing::Test {
public:
    void SetUp() override {
        REQUIRE_SUDO_MACHINE("installs into /etc/pam.d and adds a user");
        if (!fs::exists(kXvfb)) {
            if (SharedFaces::underCI()) FAIL() << "Xvfb is not installed (scripts/setup installs it)";
            GTEST_SKIP() << "Xvfb is not installed: the agent needs a display to know the application in front";
        }
        REQUIRE_SHARED_FACES();
        photos = SharedFaces::dir() / "people";
        for (const auto& [path, program] :
             std::vector<std::pair<fs::path, bool>>{{kBin / "veyra", true},
                                                    {kBin / "veyra-face", true},
                                                    {kFrontTerminal, true},
                                                    {kResources, false},
                                                    {photos / "stuart/stuart1.png", false}}) {
            if (const std::optional<std::string> closed = closedToOthers(path, program))
                GTEST_SKIP() << "the test user runs Veyra from the build folder, but " << *closed;
        }

        lock = SudoMachine::holdLock();
        ASSERT_GE(lock, 0);
        restoreMachine();
        if (SudoMachine::installedHere())
            GTEST_SKIP() << "Veyra's sudo integration is installed on this machine; left alone";

        // Written down before anything changes.
        before = pamFiles();
        SudoMachine::writeDown(kState);
        changed = true;

        addUser();
        if (HasFatalFailure()) return;
        enrolOwner();
        if (HasFatalFailure()) return;
        ownerClip = home / "owner.avi";
        makeClip(photos / "stuart/stuart2.png", ownerClip);
        if (HasFatalFailure()) return;
        startDisplay();
        if (HasFatalFailure()) return;

        // The very command Veyra shows, for the agent's own executable.
        requirement = "cdhash H\"" + sha1sumOf(kBin / "veyra") + "\"";
        const std::optional<std::string> enable = SudoSetup::command(true, kResources, requirement);
        ASSERT_TRUE(enable);
        const Shell::Run enabled = Shell::run(*enable);
        ASSERT_EQ(enabled.status, 0) << enabled.output;
        ASSERT_EQ(SudoSetup::status(SudoSetup::Installation::under("/"), requirement), SudoSetup::Status::on);
    }

    void TearDown() override {
        stopAgent();
        end(display, SIGTERM);
        if (changed) {
            const std::optional<std::string> disable = SudoSetup::command(false, kResources, requirement);
            if (disable) {
                EXPECT_EQ(Shell::run(*disable).status, 0);
            }
            restoreMachine();
        }
        if (lock >= 0) ::close(lock);
    }

    void addUser() {
        password = SudoMachine::randomPassword();
        ASSERT_EQ(Shell::run(std::string("useradd --create-home --shell /bin/sh ") + kUser).status, 0);
        ASSERT_EQ(Shell::run("echo " + std::string(kUser) + ":" + password + " | chpasswd").status, 0);
        // One password attempt: a refused face is asked again on every
        // attempt, which only makes the wrong-password runs longer.
        const fs::path draft = kState / "sudoers";
        Shell::write(draft, std::string(kUser) + " ALL=(ALL) ALL\nDefaults:" + kUser + " passwd_tries=1\n");
        const Shell::Run valid = Shell::run("visudo -cf " + draft.string());
        ASSERT_EQ(valid.status, 0) << valid.output;
        ::chmod(draft.c_str(), 0440);
        fs::copy_file(draft, kSudoers);
        const std::optional<passwd> entry = account(kUser);
        ASSERT_TRUE(entry);
        user = Identity{kUser, entry->pw_uid, entry->pw_gid, entry->pw_dir};
        home = entry->pw_dir;
        log = home / ".local/state/veyra/Veyra.log";
    }

    // As the user, in their home folder, with nothing of ours in the
    // environment.
    Outcome asUser(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                   const std::string& input = "") {
        environment.insert(environment.end(), {kPath, "LANG=C", "HOME=" + home.string(), "USER=" + std::string(kUser),
                                               "LOGNAME=" + std::string(kUser)});
        Launch what;
        what.arguments = std::move(arguments);
        what.environment = std::move(environment);
        what.user = user;
        what.folder = home;
        return runToEnd(std::move(what), input);
    }

    void enrolOwner() {
        const Outcome enrolled =
            asUser({(kBin / "veyra-face").string(), "enroll-photos", (photos / "stuart/stuart1.png").string(),
                    (photos / "stuart/stuart3.png").string(), (photos / "stuart/stuart4.png").string()});
        ASSERT_EQ(enrolled.status, 0) << enrolled.output;
        ASSERT_TRUE(fs::exists(home / ".local/share/veyra/faces.json")) << enrolled.output;
    }

    // Longer than a sudo check (6 s): each check plays its clip from the
    // start.
    void makeClip(const fs::path& photo, const fs::path& clip) {
        const Outcome made =
            asUser({(kBin / "veyra-face").string(), "make-clip", "--seconds", "8", photo.string(), clip.string()});
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_TRUE(fs::exists(clip)) << made.output;
    }

    // Xvfb picks a free display itself and names it once it takes
    // connections.
    void startDisplay() {
        Launch xvfb;
        // -noreset: the server must not start over when its last client
        // (a killed agent, say) leaves, or the next one cannot connect.
        xvfb.arguments = {kXvfb.string(), "-displayfd", "3",   "-screen", "0",
                          "1280x800x24",  "-nolisten",  "tcp", "-noreset"};
        xvfb.environment = {kPath};
        std::string number;
        ASSERT_TRUE(TestProcess::launchForLine(xvfb, display, number, 30s, [](pid_t pid) {
            if (pid > 0) Shell::write(kState / "xvfb.pid", std::to_string(pid) + "\n");
        }));
        ASSERT_GT(display, 0);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        displayName = ":" + number;
    }

    // Veyra's application, as the user's desktop session would start it,
    // with `clip` as its camera. Waits for its log to say it started.
    void startAgent(const fs::path& clip, const fs::path& program = kBin / "veyra", int descriptor3 = -1) {
        stopAgent();
        const fs::path runtime = kState / "runtime";
        fs::create_directories(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), user->uid, user->gid), 0);
        ::chmod(runtime.c_str(), 0700);
        const std::size_t from = Shell::read(log).size();
        const int output = ::open((kState / "agent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // No session bus: nothing gets started for one that would outlive
        // the agent.
        Launch veyra;
        veyra.arguments = {program.string()};
        veyra.environment = {kPath,
                             "LANG=C",
                             "HOME=" + home.string(),
                             "USER=" + std::string(kUser),
                             "LOGNAME=" + std::string(kUser),
                             "DISPLAY=" + displayName,
                             "XDG_RUNTIME_DIR=" + runtime.string(),
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "no-bus").string(),
                             "VEYRA_CAMERA=" + clip.string()};
        veyra.user = user;
        veyra.folder = home;
        veyra.output = output;
        veyra.descriptor3 = descriptor3;
        agent = launch(veyra);
        ::close(output);
        ASSERT_GT(agent, 0);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const std::string lines = logSince(from);
            if (lines.find("Veyra started") != std::string::npos) return;
            ASSERT_EQ(lines.find("cannot start"), std::string::npos) << lines;
            ASSERT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << "Veyra ended at start:\n"
                                                             << Shell::read(kState / "agent.out");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Veyra did not start:\n"
                                                                  << Shell::read(kState / "agent.out");
            std::this_thread::sleep_for(100ms);
        }
    }

    void stopAgent() { end(agent); }

    // Starts what the owner's own code would put in Veyra's place, as the
    // user, and waits until the process that listens at the agent socket
    // runs the genuine program.
    void startStandIn(std::vector<std::string> arguments, std::vector<std::string> environment) {
        stopAgent();
        const fs::path socket = home / ".local/share/veyra/agent.sock";
        fs::remove(socket);
        environment.insert(environment.end(), {kPath, "LANG=C", "HOME=" + home.string(), "USER=" + std::string(kUser),
                                               "LOGNAME=" + std::string(kUser), "VEYRA_E2E_SOCKET=" + socket.string()});
        Launch what;
        what.arguments = std::move(arguments);
        what.environment = std::move(environment);
        what.user = user;
        what.folder = home;
        agent = launch(what);
        ASSERT_GT(agent, 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::error_code error;
        while (!fs::exists(socket) ||
               fs::read_symlink("/proc/" + std::to_string(agent) + "/exe", error) != kBin / "veyra") {
            ASSERT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << "the stand-in ended";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in did not listen";
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string logSince(std::size_t from) const {
        const std::string all = Shell::read(log);
        return from < all.size() ? all.substr(from) : std::string();
    }

    // The agent writes its log a moment after it answers.
    bool logShows(std::size_t from, const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (logSince(from).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // sudo as the user, started from the terminal in front (or, `elsewhere`,
    // from one whose window names another process), with `input` on its
    // standard input. "; exit" keeps the shell as sudo's parent.
    SudoRun sudo(const std::string& input, std::vector<std::string> environment = {}, bool elsewhere = false) {
        std::vector<std::string> arguments = {kFrontTerminal.string()};
        if (elsewhere) arguments.push_back("--elsewhere");
        arguments.insert(arguments.end(), {"/bin/sh", "-c", "sudo -S -k true; exit $?"});
        environment.push_back("DISPLAY=" + displayName);
        return sudoRunFrom(asUser(std::move(arguments), std::move(environment), input));
    }

    static bool asksForPassword(const SudoRun& run) {
        return run.output.find(std::string("password for ") + kUser) != std::string::npos;
    }
    static bool showsVeyra(const SudoRun& run) { return run.output.find(kShown) != std::string::npos; }

    // sudo's PAM configuration and what the installation adds to it.
    struct PamFiles {
        std::string sudo, sudoI;
        std::optional<Shell::Metadata> sudoMetadata, sudoIMetadata;
        std::optional<std::string> sudoLocal;
        bool module = false, requirement = false, configDir = false;
    };
    static PamFiles pamFiles() {
        PamFiles files;
        files.sudo = Shell::read(sudoService);
        files.sudoMetadata = Shell::metadata(sudoService);
        files.sudoI = Shell::read(SudoMachine::sudoLoginService);
        files.sudoIMetadata = Shell::metadata(SudoMachine::sudoLoginService);
        if (fs::exists(sudoLocal)) files.sudoLocal = Shell::read(sudoLocal);
        files.module = fs::exists(fs::path(SudoSetup::module));
        files.requirement = fs::exists(fs::path(SudoSetup::requirementFile));
        files.configDir = fs::exists(SudoMachine::configDir);
        return files;
    }

    int lock = -1;
    bool changed = false;
    PamFiles before;
    std::string password, requirement, displayName;
    std::optional<Identity> user;
    fs::path photos, home, log, ownerClip;
    pid_t display = -1, agent = -1;
};

TEST_F(SudoWithAFace, TheOwnerBlinkingLetsSudoThroughWithoutAPassword) {
    startAgent(ownerClip);
    // Each check plays the clip from its start, so the runs are alike; a few
    // show how much they vary.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::size_t from = Shell::read(log).size();
        // No password to fall back on: only the face can let it through.
        const SudoRun run = sudo("");
        EXPECT_EQ(run.status, 0) << run.output << logSince(from);
        EXPECT_TRUE(showsVeyra(run)) << run.output;
        EXPECT_FALSE(asksForPassword(run)) << run.output;
        EXPECT_TRUE(logShows(from, "sudo from sh, sudo in FrontTerminal: face verified")) << logSince(from);
        if (run.status == 0 && run.request) {
            std::printf(
                "[ speed    ] sudo with the owner's face: %.3f s from start to return; the module asked "
                "the agent after %.3f s, and the face check and its answer took %.3f s of it\n",
                run.seconds, *run.request, run.seconds - *run.request);
        }
    }
}

TEST_F(SudoWithAFace, AStrangerIsLeftToThePassword) {
    const fs::path strangerClip = home / "stranger.avi";
    makeClip(photos / "bernadette/bernadette1.png", strangerClip);
    ASSERT_FALSE(HasFatalFailure());
    startAgent(strangerClip);
    const std::size_t from = Shell::read(log).size();
    const SudoRun run = sudo("wrong\n");
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_TRUE(showsVeyra(run)) << run.output;
    EXPECT_TRUE(asksForPassword(run)) << run.output;
    EXPECT_TRUE(logShows(from, "sudo from sh, sudo in FrontTerminal: face not verified")) << logSince(from);
}

// The owner's face is in view, but sudo was not started from the application
// in front: Veyra refuses before it looks, and sudo asks for the password.
TEST_F(SudoWithAFace, SudoFromBehindTheAppInFrontIsLeftToThePassword) {
    startAgent(ownerClip);
    const std::size_t from = Shell::read(log).size();
    const SudoRun wrong = sudo("wrong\n", {}, true);
    EXPECT_NE(wrong.status, 0) << wrong.output;
    EXPECT_TRUE(showsVeyra(wrong)) << wrong.output;
    EXPECT_TRUE(asksForPassword(wrong)) << wrong.output;
    EXPECT_TRUE(logShows(from, "sudo from sh: not started from the app in front, left for your password"))
        << logSince(from);
    EXPECT_EQ(logSince(from).find("face verified"), std::string::npos) << logSince(from);

    const SudoRun right = sudo(password + "\n", {}, true);
    EXPECT_EQ(right.status, 0) << right.output;
}

// With the owner in view and Veyra ready to approve, sudo asks for the
// password as if the module were not there: nothing shown, Veyra not asked.
TEST_F(SudoWithAFace, UntrustedSituationsAreLeftToThePassword) {
    const fs::path file(SudoSetup::requirementFile);
    struct Case {
        const char* name;
        void (*arrange)(SudoWithAFace&);
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
        // Its socket file stays behind.
        {"no agent running, after one was killed", [](SudoWithAFace& t) { t.stopAgent(); }, {}},
        {"a socket of another user",
         [](SudoWithAFace& t) { ASSERT_EQ(::chown((t.home / ".local/share/veyra/agent.sock").c_str(), 0, 0), 0); },
         {}},
        {"an agent that is another build of Veyra",
         [](SudoWithAFace& t) {
             // The same program with one byte more, in a bundle of its own
             // that shares the real one's resources.
             const fs::path bundle = kState / "Veyra.app";
             fs::create_directories(bundle / "bin");
             ::chmod(bundle.c_str(), 0755);
             ::chmod((bundle / "bin").c_str(), 0755);
             fs::create_directory_symlink(kResources, bundle / "Resources");
             fs::copy_file(kBin / "veyra", bundle / "bin/veyra", fs::copy_options::overwrite_existing);
             Shell::write(bundle / "bin/veyra", Shell::read(bundle / "bin/veyra") + '\n');
             ::chmod((bundle / "bin/veyra").c_str(), 0755);
             t.startAgent(t.ownerClip, bundle / "bin/veyra");
         },
         {}},
        {"a group-writable requirement file",
         [](SudoWithAFace&) { ::chmod(std::string(SudoSetup::requirementFile).c_str(), 0664); },
         {}},
        {"a requirement file that is a link",
         [](SudoWithAFace&) {
             const fs::path file(SudoSetup::requirementFile);
             fs::rename(file, kState / "real.requirement");
             fs::create_symlink(kState / "real.requirement", file);
         },
         {}},
        {"a remote session", [](SudoWithAFace&) {}, {"SSH_CONNECTION=192.0.2.1 50000 192.0.2.2 22"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAgent(ownerClip);
        if (HasFatalFailure()) return;
        c.arrange(*this);
        if (HasFatalFailure()) return;
        const std::size_t from = Shell::read(log).size();
        const SudoRun wrong = sudo("wrong\n", c.environment);
        EXPECT_NE(wrong.status, 0) << wrong.output;
        EXPECT_TRUE(asksForPassword(wrong)) << wrong.output;
        EXPECT_FALSE(showsVeyra(wrong)) << wrong.output;
        const SudoRun right = sudo(password + "\n", c.environment);
        EXPECT_EQ(right.status, 0) << right.output;
        EXPECT_EQ(logSince(from).find("sudo from"), std::string::npos) << logSince(from);

        // Back to a sound installation for the next case.
        stopAgent();
        std::error_code error;
        fs::remove_all(kState / "Veyra.app", error);
        fs::remove(file);
        fs::remove(kState / "real.requirement");
        Shell::write(file, requirement + "\n");
        ::chmod(file.c_str(), 0644);
    }
}

TEST_F(SudoWithAFace, DisableLeavesThePamConfigurationAsItWas) {
    const Shell::Run disabled = Shell::run(*SudoSetup::command(false, kResources, requirement));
    ASSERT_EQ(disabled.status, 0) << disabled.output;
    const PamFiles after = pamFiles();
    EXPECT_EQ(after.sudo, before.sudo);
    EXPECT_EQ(after.sudoMetadata, before.sudoMetadata);
    EXPECT_EQ(after.sudoI, before.sudoI);
    EXPECT_EQ(after.sudoIMetadata, before.sudoIMetadata);
    EXPECT_EQ(after.sudoLocal, before.sudoLocal);
    EXPECT_EQ(after.module, before.module);
    EXPECT_EQ(after.requirement, before.requirement);
    EXPECT_EQ(after.configDir, before.configDir);

    // Veyra would approve, but sudo no longer asks it.
    startAgent(ownerClip);
    const std::size_t from = Shell::read(log).size();
    const SudoRun run = sudo("");
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_TRUE(asksForPassword(run)) << run.output;
    EXPECT_FALSE(showsVeyra(run)) << run.output;
    EXPECT_EQ(logSince(from).find("sudo from"), std::string::npos) << logSince(from);
}

// The owner's own processes answering in Veyra's name, with the genuine
// program where the module looks: sudo must ask for the password as if the
// module were not there.
TEST_F(SudoWithAFace, TheOwnersProcessesCannotAnswerForVeyra) {
    const std::string veyra = (kBin / "veyra").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
        // It listens, leaves a child holding the socket to answer, and
        // becomes the genuine program, which runs as a client of the socket:
        // the socket's credentials name the genuine program.
        {"a process that listened, then became veyra test", {kImpostor.string(), "SOCKET", veyra, "test"}, {}},
        {"Veyra with code loaded through LD_PRELOAD", {veyra}, {"LD_PRELOAD=" + kApprovePreload.string()}},
        {"Veyra with code loaded through LD_AUDIT", {veyra}, {"LD_AUDIT=" + kApprovePreload.string()}},
    };
    const std::string socket = (home / ".local/share/veyra/agent.sock").string();
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string& argument : c.arguments)
            if (argument == "SOCKET") argument = socket;
        startStandIn(c.arguments, c.environment);
        if (HasFatalFailure()) return;
        const SudoRun wrong = sudo("wrong\n");
        EXPECT_NE(wrong.status, 0) << wrong.output;
        EXPECT_TRUE(asksForPassword(wrong)) << wrong.output;
        EXPECT_FALSE(showsVeyra(wrong)) << wrong.output;
        const SudoRun right = sudo(password + "\n");
        EXPECT_EQ(right.status, 0) << right.output;
        stopAgent();
    }
}

// A debugger of the owner could make the running agent answer anything,
// and read the password it types: it must not get in.
TEST_F(SudoWithAFace, TheRunningAgentCannotBeDebuggedByItsOwner) {
    startAgent(ownerClip);
    ASSERT_FALSE(HasFatalFailure());
    const Outcome attach = asUser({kAttach.string(), std::to_string(agent)});
    EXPECT_EQ(attach.status, 1) << attach.output;
    EXPECT_NE(attach.output.find("Operation not permitted"), std::string::npos) << attach.output;
}

// Whatever Veyra was started with beyond its standard input and output, it
// lets go of at once: a socket the owner's code listened on before becoming
// Veyra must not stay in its hands.
TEST_F(SudoWithAFace, VeyraLetsGoOfTheDescriptorsItWasStartedWith) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    startAgent(ownerClip, kBin / "veyra", pipe[1]);
    ::close(pipe[1]);
    ASSERT_FALSE(HasFatalFailure());
    // The end of the pipe comes once no process holds its writing end.
    pollfd ended{pipe[0], POLLIN, 0};
    char byte = 0;
    const bool closed = ::poll(&ended, 1, 10000) == 1 && ::read(pipe[0], &byte, 1) == 0;
    ::close(pipe[0]);
    EXPECT_TRUE(closed);
    EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << "Veyra ended";
}
