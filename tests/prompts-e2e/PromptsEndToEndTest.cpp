// The system's password pop-ups filled with a face, all of it real: a
// throwaway user in group sudo with a real logind session (elogind on a
// private system bus) on an Xvfb display, polkitd with the GNOME and MATE
// authentication agents, `pkexec` run from inside the session, the
// accessibility bus, the user's own keyring holding the saved password, and
// Veyra running as that user with faces enrolled from photos and a clip
// played as its camera. Veyra fills the password and never presses the
// button: the test does, and `pkexec` then runs as root.
//
// Needs root; puts the machine back as it was on every way out, and repairs
// what a killed run left behind at the start of the next one. pkexec and
// polkit's helper are set-user-ID programs, for which GLib ignores
// DBUS_SYSTEM_BUS_ADDRESS: they run in a mount namespace of their own where
// the usual system bus path leads to the test's polkit bus, so nothing else
// on the machine sees a system bus.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DesktopUser.h"
#include "tests/support/PrivateLogind.h"
#include "tests/support/ProcessLaunch.h"
#include "tests/support/SharedFaces.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestProcess::Identity;
using TestProcess::Launch;
using TestProcess::Outcome;

namespace {

constexpr const char* kUser = "veyra-prompt-e2e";
// Outside ASCII, one character outside Latin-1: typed as keysyms.
constexpr const char* kPassword = "Pässwörd-€2";
constexpr int kPasswordCharacters = 11;
const fs::path kState = "/var/tmp/veyra-prompts-e2e-test";
const fs::path kBin = VEYRA_TEST_BIN;
const fs::path kResources = VEYRA_TEST_RESOURCES;
const fs::path kSavePassword = VEYRA_SAVE_PASSWORD;
const fs::path kProbe = VEYRA_ATSPI_PROBE;
const fs::path kKeyringProbe = VEYRA_KEYRING_PROBE;
const fs::path kLookAlike = VEYRA_LOOK_ALIKE;
const fs::path kTrees = VEYRA_TREES;
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

const fs::path kPolkitd = "/usr/lib/polkit-1/polkitd";
const fs::path kGnomeAgent = "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1";
const fs::path kMateAgent = "/usr/libexec/polkit-mate-authentication-agent-1";
const fs::path kPolkitPolicy = "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf";
const fs::path kSystemBusPath = "/run/dbus/system_bus_socket";

const std::vector<fs::path> kTools = {"/usr/bin/Xvfb",
                                      "/usr/bin/dbus-daemon",
                                      "/usr/bin/gnome-keyring-daemon",
                                      "/usr/bin/ffmpeg",
                                      "/usr/bin/pkexec",
                                      "/usr/bin/unshare",
                                      "/usr/bin/setpriv",
                                      "/usr/bin/gdbus",
                                      "/usr/bin/python3",
                                      "/usr/bin/xprop",
                                      "/usr/libexec/at-spi-bus-launcher",
                                      kPolkitd,
                                      kPolkitPolicy,
                                      kGnomeAgent,
                                      kMateAgent};

// The title both polkit agents give their dialog, and the keyring
// prompter's.
constexpr const char* kAgentTitle = "Authenticate";
constexpr const char* kKeyringTitle = "Unlock Login Keyring";
constexpr const char* kProbeSecret = "a secret of the test's own";

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

template <typename Condition>
bool waitUntil(Condition condition, Clock::duration limit, Clock::duration step = 20ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// What one suite run set up, shared by every case.
struct Machine : DesktopUser {
    using DesktopUser::DesktopUser;
    pid_t a11y = -1, polkitBus = -1, polkitd = -1;
    fs::path polkitSocket;
};

Machine* machine = nullptr;
std::string skipWhy, failWhy;

}  // namespace

class PromptsWithAFace : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        const DesktopUser::Options options{.name = kUser,
                                           .password = kPassword,
                                           .groups = {"sudo"},
                                           .state = kState,
                                           .bin = kBin,
                                           .savePassword = kSavePassword,
                                           .alsoRestore = {}};
        if (!DesktopUser::suitable("adds a user and runs logind and polkit", options, kTools,
                                   {{kProbe, true}, {kKeyringProbe, true}, {kLookAlike, true}, {kResources, false}},
                                   skipWhy, failWhy))
            return;
        machine = new Machine(options);
        if (std::string why = machine->prepare(); !why.empty()) {
            failWhy = why;
            return;
        }
        if (std::string why = setUpMachine(); !why.empty()) failWhy = why;
    }

    static void TearDownTestSuite() {
        if (!machine) return;
        TestProcess::end(machine->polkitd);
        TestProcess::end(machine->polkitBus);
        TestProcess::end(machine->a11y);
        delete machine;
        machine = nullptr;
    }

    void SetUp() override {
        if (!failWhy.empty()) FAIL() << failWhy;
        if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;
        m = machine;
        setSettings(true, true);
    }

    void TearDown() override {
        stopVeyra();
        for (pid_t* pid : {&pkexec, &agent, &lookAlike, &lookup}) endAsUser(*pid);
        endNotes();
        // What a case changed of the shared machine goes back, however the
        // case ended.
        if (locked) {
            EXPECT_TRUE(m->logind->setLockedHint(m->session->id, false)) << "the session stayed locked";
        }
        locked = false;
        if (keyringChanged) {
            const Outcome moved = asUser({kKeyringProbe.string(), "default-session"}, sessionEnvironment());
            EXPECT_EQ(moved.status, 0) << moved.output;
        }
        if (keyringChanged || passwordChanged) {
            const std::string why = savePassword();
            EXPECT_EQ(why, "") << why;
        }
        keyringChanged = passwordChanged = false;
    }

    // ---- the machine, once per suite ----

    static std::string setUpMachine() {
        Machine& s = *machine;
        // Veyra's own item where locking the login keyring leaves it
        // readable: the filler reads it to answer that very keyring's prompt.
        const auto sessionDefault = [&s] {
            const Outcome moved = s.asUser({kKeyringProbe.string(), "default-session"}, s.sessionEnvironment());
            return moved.status == 0 ? std::string()
                                     : "the session collection could not be made the default: " + moved.output;
        };
        if (std::string why = s.startDesktop(sessionDefault); !why.empty()) return why;
        if (std::string why = startAccessibilityBus(); !why.empty()) return why;
        return startPolkit();
    }

    static std::string savePassword(const std::string& password = kPassword) { return machine->savePassword(password); }

    // The accessibility bus, switched on as the guide of the setup flow
    // does, through the launcher's own switch.
    static std::string startAccessibilityBus() {
        Machine& s = *machine;
        s.a11y = TestProcess::launch(s.inSession({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}));
        Outcome on;
        const bool enabled = waitUntil(
            [&] {
                on = asUser(
                    {"/usr/bin/gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                     "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>"},
                    sessionEnvironment());
                return on.status == 0;
            },
            10s, 100ms);
        return enabled ? "" : "the accessibility bus could not be switched on: " + on.output;
    }

    static std::string startPolkit() {
        Machine& s = *machine;
        fs::create_directories(kState / "polkit");
        ::chmod((kState / "polkit").c_str(), 0711);
        s.polkitSocket = kState / "polkit/system_bus_socket";
        // A system bus for polkit alone: its own policy, nothing else on it.
        write(kState / "polkit/bus.conf", PrivateLogind::systemBusConfig(s.polkitSocket, kPolkitPolicy));
        Launch bus;
        bus.arguments = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                         "--config-file=" + (kState / "polkit/bus.conf").string()};
        bus.environment = {kPath};
        bus.dieWithTest = true;
        s.polkitBus = TestProcess::launch(bus);
        write(kState / "polkit-bus.pid", TestProcess::pidNote(s.polkitBus));
        if (!waitUntil([&] { return fs::exists(s.polkitSocket); }, 10s)) return "polkit's bus did not start";
        ::chmod(s.polkitSocket.c_str(), 0666);

        // polkitd finds sessions through logind's library: elogind's.
        Launch polkitd;
        polkitd.arguments = {kPolkitd.string()};
        polkitd.environment = {kPath, "LANG=C.UTF-8", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + s.polkitSocket.string(),
                               "LD_LIBRARY_PATH=" + (PrivateLogind::unpacked() / "lib/x86_64-linux-gnu").string()};
        const int output = ::open((kState / "polkitd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        polkitd.output = output;
        polkitd.dieWithTest = true;
        s.polkitd = TestProcess::launch(polkitd);
        ::close(output);
        write(kState / "polkitd.pid", TestProcess::pidNote(s.polkitd));
        if (!waitUntil([&] { return polkitdSaid("Acquired the name org.freedesktop.PolicyKit1"); }, 20s))
            return "polkitd did not start: " + TestProcess::read(kState / "polkitd.out");
        return "";
    }

    static bool polkitdSaid(const std::string& text) {
        return TestProcess::read(kState / "polkitd.out").find(text) != std::string::npos;
    }
    static std::size_t polkitdCount(const std::string& text) {
        const std::string all = TestProcess::read(kState / "polkitd.out");
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    static std::vector<std::string> sessionEnvironment() { return machine->sessionEnvironment(); }
    static Outcome asUser(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                          const std::string& input = "", std::chrono::seconds limit = 60s) {
        return machine->asUser(std::move(arguments), std::move(environment), input, limit);
    }

    // A program of the user's session that reaches polkit as a set-user-ID
    // program does: at the usual system bus path, which in its own mount
    // namespace leads to the test's polkit bus. Inside the session's cgroup,
    // so polkit and logind count it as the session's.
    pid_t launchInSession(const std::vector<std::string>& program, const fs::path& output) {
        std::string command = "mount -t tmpfs -o mode=0755 veyra-test /run/dbus && ln -s '" + m->polkitSocket.string() +
                              "' " + kSystemBusPath.string() +
                              " && exec setpriv --reuid=" + std::to_string(m->user->uid) +
                              " --regid=" + std::to_string(m->user->gid) + " --init-groups --";
        for (const std::string& word : program) command += " '" + word + "'";
        Launch run;
        run.arguments = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", command};
        run.environment = sessionEnvironment();
        // The same bus for the programs that read the variable.
        run.environment.back() = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + m->polkitSocket.string();
        // Sessions as polkitd sees them: elogind's.
        run.environment.push_back("LD_LIBRARY_PATH=" + (PrivateLogind::unpacked() / "lib/x86_64-linux-gnu").string());
        run.folder = m->home;
        run.cgroup = m->session->cgroupProcs;
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        run.output = out;
        const pid_t pid = TestProcess::launch(run);
        ::close(out);
        return pid;
    }

    static void endAsUser(pid_t& pid) {
        if (pid <= 0) return;
        // setpriv left the group as it was: the group is the program's.
        TestProcess::end(pid);
    }

    // ---- the agent, pkexec, the dialog ----

    void startAgent(const fs::path& program) {
        const std::size_t before = polkitdCount("Registered Authentication Agent");
        agent = launchInSession({program.string()}, kState / "agent.out");
        ASSERT_GT(agent, 0);
        ASSERT_TRUE(waitUntil([&] { return polkitdCount("Registered Authentication Agent") > before; }, 20s))
            << program << " did not register with polkitd:\n"
            << TestProcess::read(kState / "agent.out") << TestProcess::read(kState / "polkitd.out");
    }

    // `pkexec /usr/bin/id` from a shell of the session: pkexec asks polkit
    // about its parent.
    void startPkexec() {
        pkexec = launchInSession({"/bin/sh", "-c", "/usr/bin/pkexec /usr/bin/id; echo \"pkexec ended $?\""},
                                 kState / "pkexec.out");
        ASSERT_GT(pkexec, 0);
    }

    std::string pkexecOutput() const { return TestProcess::read(kState / "pkexec.out"); }

    // A lookup of the test's own secret in the login collection: with the
    // collection locked, the keyring's prompter asks to unlock it.
    void startLookup() {
        Launch look;
        look.arguments = {kKeyringProbe.string(), "lookup"};
        look.environment = sessionEnvironment();
        look.user = m->user;
        look.folder = m->home;
        look.cgroup = m->session->cgroupProcs;
        const int output = ::open((kState / "lookup.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        look.output = output;
        look.dieWithTest = true;
        lookup = TestProcess::launch(look);
        ::close(output);
        ASSERT_GT(lookup, 0);
    }
    static std::string lookedUp() { return TestProcess::read(kState / "lookup.out"); }

    Outcome probe(std::vector<std::string> arguments, std::chrono::seconds limit = 60s) {
        arguments.insert(arguments.begin(), kProbe.string());
        return asUser(std::move(arguments), sessionEnvironment(), "", limit);
    }
    bool dialogShows(const std::string& title, int seconds) {
        return probe({"wait", title, std::to_string(seconds)}).status == 0;
    }
    int passwordChars(const std::string& title) {
        const Outcome counted = probe({"chars", title});
        try {
            return std::stoi(counted.output);
        } catch (...) {
            return -2;
        }
    }
    void press(const std::string& title, const std::string& button) {
        const Outcome pressed = probe({"press", title, button});
        EXPECT_EQ(pressed.status, 0) << "could not press " << button << " in " << title << ": " << pressed.output;
    }
    // Every program's tree as the accessibility bus shows it, kept in the
    // build folder for whoever reads prompts from it.
    void dumpTrees(const std::string& name) {
        const Outcome dumped = probe({"dump"});
        fs::create_directories(kTrees);
        write(kTrees / (name + ".txt"), dumped.output);
    }

    // ---- Veyra ----

    void setSettings(bool admin, bool keychain, bool rejected = false, bool lockScreen = true) {
        fs::create_directories(m->home / ".config/veyra");
        write(m->home / ".config/veyra/settings.json",
              std::string("{\"adminPromptEnabled\": ") + (admin ? "true" : "false") + ", \"keychainPromptEnabled\": " +
                  (keychain ? "true" : "false") + ", \"passwordRejected\": " + (rejected ? "true" : "false") +
                  ", \"lockScreenEnabled\": " + (lockScreen ? "true" : "false") + ", \"didSetUpLogin\": true}\n");
        Launch own;
        own.arguments = {"/bin/chown", "-R", kUser, (m->home / ".config").string()};
        own.environment = {kPath};
        TestProcess::runToEnd(own);
    }

    void startVeyra(const fs::path& camera) {
        stopVeyra();
        std::vector<std::string> environment = sessionEnvironment();
        environment.push_back("VEYRA_CAMERA=" + camera.string());
        // Qt's windows (the floating prompt) on the accessibility bus too.
        environment.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        from = logSize();
        std::string why;
        app = m->startVeyra(std::move(environment), true, why);
        ASSERT_GT(app, 0) << why;
    }

    void stopVeyra() {
        const std::string wrong = m->stopVeyra(app);
        EXPECT_EQ(wrong, "");
    }

    std::size_t logSize() const { return m->logSize(); }
    std::size_t logCount(const std::string& text) const {
        const std::string lines = logSince(from);
        std::size_t n = 0;
        for (std::size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
        return n;
    }

    // What a window manager says when a window comes to the front: the root
    // window's _NET_ACTIVE_WINDOW changes. The filler takes any change as a
    // new activation of whatever has the focus.
    void hintActivation() {
        Launch set;
        set.arguments = {
            "/usr/bin/xprop",       "-root", "-f", "_NET_ACTIVE_WINDOW", "32c", "-set", "_NET_ACTIVE_WINDOW",
            std::to_string(++hints)};
        set.environment = {kPath, "DISPLAY=" + m->display};
        const Outcome done = TestProcess::runToEnd(set);
        EXPECT_EQ(done.status, 0) << done.output;
    }

    // The test's own window of a program that is no agent, with a field
    // that takes keys, and the pointer over it: where keys would land once
    // an agent's window went away.
    void startNotes() {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        Launch dialog;
        dialog.arguments = {"/usr/bin/python3", kLookAlike.string(), "Notes", "Scratch pad"};
        dialog.environment = sessionEnvironment();
        dialog.user = m->user;
        dialog.folder = m->home;
        dialog.cgroup = m->session->cgroupProcs;
        dialog.input = pipe[0];
        dialog.output = output[1];
        dialog.dieWithTest = true;
        notes = TestProcess::launch(dialog);
        ::close(pipe[0]);
        ::close(output[1]);
        notesInput = pipe[1];
        notesOutput = output[0];
        ASSERT_TRUE(dialogShows("Notes", 20));
        Launch point;
        point.arguments = {
            "/bin/sh", "-c",
            "xdotool mousemove --sync --window \"$(xdotool search --name '^Notes$' | head -n 1)\" 20 20"};
        point.environment = {kPath, "DISPLAY=" + m->display};
        const Outcome pointed = TestProcess::runToEnd(point);
        EXPECT_EQ(pointed.status, 0) << pointed.output;
    }
    // The Notes field's text.
    std::string notesText() {
        const std::string ask = "report\n";
        if (::write(notesInput, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return "?";
        std::string got;
        char c = 0;
        pollfd wait{notesOutput, POLLIN, 0};
        while (::poll(&wait, 1, 5000) > 0 && ::read(notesOutput, &c, 1) == 1) {
            got += c;
            if (c == '\n' && got.rfind("text:", 0) == 0) return got.substr(5, got.size() - 6);
            if (c == '\n') got.clear();
        }
        return "?";
    }
    void endNotes() {
        if (notesInput >= 0) ::close(notesInput);
        if (notesOutput >= 0) ::close(notesOutput);
        notesInput = notesOutput = -1;
        endAsUser(notes);
    }
    std::string logSince(std::size_t start) const { return m->logSince(start); }
    std::optional<std::string> awaitLog(const std::string& text, Clock::duration limit) const {
        std::optional<std::string> line;
        waitUntil(
            [&] {
                const std::string lines = logSince(from);
                const std::size_t at = lines.find(text);
                if (at == std::string::npos) return false;
                const std::size_t start = lines.rfind('\n', at);
                line = lines.substr(start == std::string::npos ? 0 : start + 1,
                                    lines.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
                return true;
            },
            limit);
        return line;
    }

    // The admin prompt filled by the owner's face, confirmed by the test.
    void ownerFillsTheAgentsDialog(const fs::path& agentProgram, const std::string& name) {
        startVeyra(m->ownerClip);
        startAgent(agentProgram);
        startPkexec();
        ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << "the agent's dialog did not come up:\n"
                                                  << pkexecOutput() << TestProcess::read(kState / "agent.out");
        dumpTrees(name + "-up");
        const std::optional<std::string> filled = awaitLog("admin popup: password filled", 30s);
        ASSERT_TRUE(filled) << "Veyra did not fill the dialog:\n" << logSince(from);
        EXPECT_EQ(passwordChars(kAgentTitle), kPasswordCharacters) << "every character of the password, each once";
        EXPECT_EQ(probe({"label", "Filled in. Now click the button.", "5"}).status, 0)
            << "the floating prompt did not say so";
        dumpTrees(name + "-filled");
        // Nothing confirms it but the user.
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(dialogShows(kAgentTitle, 0)) << "the dialog went without the test pressing its button";
        EXPECT_EQ(pkexecOutput().find("uid="), std::string::npos) << pkexecOutput();

        press(kAgentTitle, "Authenticate");
        EXPECT_TRUE(waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s))
            << pkexecOutput();
        EXPECT_NE(pkexecOutput().find("uid=0(root)"), std::string::npos) << pkexecOutput();
        EXPECT_NE(pkexecOutput().find("pkexec ended 0"), std::string::npos) << pkexecOutput();
    }

    Machine* m = nullptr;
    pid_t app = -1, agent = -1, pkexec = -1, lookAlike = -1, lookup = -1, notes = -1;
    int notesInput = -1, notesOutput = -1;
    std::size_t from = 0;
    int hints = 0;
    bool locked = false, keyringChanged = false, passwordChanged = false;
};

// The harness itself, before Veyra is in it: each agent's dialog takes the
// password typed at it, and pkexec then runs as root.
TEST_F(PromptsWithAFace, TheAgentsDialogsTakeThePasswordTypedThroughXTest) {
    for (const fs::path& program : {kGnomeAgent, kMateAgent}) {
        SCOPED_TRACE(program);
        startAgent(program);
        startPkexec();
        ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << pkexecOutput() << TestProcess::read(kState / "agent.out");
        dumpTrees(program.filename().string());
        Launch type;
        type.arguments = {"/usr/bin/xdotool", "type", "--delay", "20", "--", kPassword};
        type.environment = {kPath, "LANG=C.UTF-8", "DISPLAY=" + m->display};
        EXPECT_EQ(TestProcess::runToEnd(type).status, 0);
        EXPECT_TRUE(waitUntil([&] { return passwordChars(kAgentTitle) == kPasswordCharacters; }, 5s))
            << passwordChars(kAgentTitle);
        press(kAgentTitle, "Authenticate");
        EXPECT_TRUE(waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s))
            << pkexecOutput();
        EXPECT_NE(pkexecOutput().find("uid=0(root)"), std::string::npos) << pkexecOutput();
        endAsUser(pkexec);
        endAsUser(agent);
    }
}

TEST_F(PromptsWithAFace, TheOwnersFaceFillsTheGnomeAgentsDialog) { ownerFillsTheAgentsDialog(kGnomeAgent, "gnome"); }

TEST_F(PromptsWithAFace, TheOwnersFaceFillsTheMateAgentsDialog) { ownerFillsTheAgentsDialog(kMateAgent, "mate"); }

// A stranger's face fills nothing; and the agent coming to the front again
// while that check runs starts no second one. Once the fill is over, the
// same hint does start the next check, so the hints did reach Veyra.
TEST_F(PromptsWithAFace, AStrangersFaceFillsNothingAndAnotherActivationMeanwhileStartsNoSecondCheck) {
    startVeyra(m->strangerClip);
    startAgent(kGnomeAgent);
    startPkexec();
    ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << pkexecOutput();
    ASSERT_TRUE(awaitLog("admin popup: looking for your face", 20s)) << logSince(from);
    for (int i = 0; i < 3; ++i) {
        hintActivation();
        std::this_thread::sleep_for(300ms);
    }
    const std::optional<std::string> refused = awaitLog("admin popup: not filled. face false", 30s);
    EXPECT_TRUE(refused) << logSince(from);
    EXPECT_EQ(passwordChars(kAgentTitle), 0);
    EXPECT_EQ(logSince(from).find("password filled"), std::string::npos) << logSince(from);
    // A fill queued behind the first would settle for half a second and
    // then ask for the face at once.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(logCount("admin popup: looking for your face"), 1u) << logSince(from);
    EXPECT_EQ(logCount("check failed"), 1u) << "one face check only:\n" << logSince(from);

    hintActivation();
    EXPECT_TRUE(waitUntil([&] { return logCount("admin popup: looking for your face") == 2; }, 10s))
        << "a hint after the fill started no check:\n"
        << logSince(from);
    press(kAgentTitle, "Cancel");
    EXPECT_TRUE(waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s));
    EXPECT_EQ(pkexecOutput().find("uid=0"), std::string::npos) << pkexecOutput();
}

TEST_F(PromptsWithAFace, BothSettingsOffRunNoFaceCheck) {
    setSettings(false, false);
    startVeyra(m->ownerClip);
    startAgent(kGnomeAgent);
    startPkexec();
    ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << pkexecOutput();
    // Longer than the settle wait and a whole check with the owner blinking.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(passwordChars(kAgentTitle), 0);
    const std::string lines = logSince(from);
    EXPECT_EQ(lines.find("admin popup"), std::string::npos) << lines;
    // Every face check ends with the verifier's verdict in the log.
    EXPECT_EQ(lines.find("check passed"), std::string::npos) << "a face check ran:\n" << lines;
    EXPECT_EQ(lines.find("check failed"), std::string::npos) << "a face check ran:\n" << lines;
    press(kAgentTitle, "Cancel");
}

// While the screen is locked the lock screen's unlocker owns the camera: a
// pop-up then starts no check and gets nothing, the owner in front of the
// camera notwithstanding. Unlocked, the next activation fills it. The
// unlocker itself is switched off, so that only the filler acts here.
TEST_F(PromptsWithAFace, NothingIsFilledWhileTheScreenIsLocked) {
    setSettings(true, true, false, false);
    ASSERT_TRUE(m->logind->setLockedHint(m->session->id, true));
    locked = true;
    startVeyra(m->ownerClip);
    startAgent(kGnomeAgent);
    startPkexec();
    ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << pkexecOutput();
    hintActivation();
    // Longer than the settle wait and a whole check with the owner blinking.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(passwordChars(kAgentTitle), 0);
    std::string lines = logSince(from);
    EXPECT_EQ(lines.find("admin popup"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("check passed"), std::string::npos) << "a face check ran:\n" << lines;
    EXPECT_EQ(lines.find("check failed"), std::string::npos) << "a face check ran:\n" << lines;

    ASSERT_TRUE(m->logind->setLockedHint(m->session->id, false));
    locked = false;
    hintActivation();
    EXPECT_TRUE(awaitLog("admin popup: password filled", 30s)) << "unlocked, the pop-up was not filled:\n"
                                                               << logSince(from);
    EXPECT_EQ(passwordChars(kAgentTitle), kPasswordCharacters);
    press(kAgentTitle, "Cancel");
    EXPECT_TRUE(waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s));
}

// Typing stops the moment the field is no longer the one to type into: the
// focus moved to the dialog's own button or to another program's window, or
// the agent went away. The saved password is long here, so that typing is
// under way when the test acts. Exactly one line ends the fill, Veyra lives
// on, and the test's window, where keys go once the agent's window has lost
// the focus or is gone, gets nothing.
TEST_F(PromptsWithAFace, TypingStopsWhenTheFocusLeavesTheFieldOrTheAgentCloses) {
    const std::string longPassword(300, 'k');
    passwordChanged = true;
    ASSERT_EQ(savePassword(longPassword), "");
    startVeyra(m->ownerClip);
    startNotes();
    enum class Move { toButton, toOtherWindow, agentCloses };
    struct Case {
        const char* name;
        Move move;
    };
    const std::vector<Case> cases{{"focus moved to the Cancel button", Move::toButton},
                                  {"focus moved to another program's window", Move::toOtherWindow},
                                  {"the agent closed", Move::agentCloses}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        from = logSize();
        startAgent(kGnomeAgent);
        startPkexec();
        ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << pkexecOutput();
        int atMove = -1;
        if (c.move == Move::toButton) {
            const Outcome moved = probe({"moveon", kAgentTitle, "Cancel", "30"});
            ASSERT_EQ(moved.status, 0) << "typing never began, or the focus did not move:\n"
                                       << moved.output << logSince(from);
            atMove = std::atoi(moved.output.c_str());
        } else {
            ASSERT_EQ(probe({"typing", kAgentTitle, "30"}).status, 0) << "typing never began:\n" << logSince(from);
            if (c.move == Move::agentCloses) {
                endAsUser(agent);
            } else {
                Launch focus;
                focus.arguments = {"/bin/sh", "-c",
                                   "xdotool windowfocus --sync \"$(xdotool search --name '^Notes$' | head -n 1)\""};
                focus.environment = {kPath, "DISPLAY=" + m->display};
                const Outcome focused = TestProcess::runToEnd(focus);
                EXPECT_EQ(focused.status, 0) << focused.output;
            }
        }
        const std::optional<std::string> stopped = awaitLog("admin popup: stopped typing, focus moved", 30s);
        EXPECT_TRUE(stopped) << logSince(from);
        EXPECT_EQ(logCount("admin popup: "), 2u) << "one line before the check, one after:\n" << logSince(from);
        EXPECT_TRUE(TestProcess::running(app)) << m->veyraOutput();
        if (c.move != Move::agentCloses) {
            const int chars = passwordChars(kAgentTitle);
            EXPECT_GT(chars, 0);
            EXPECT_LT(chars, static_cast<int>(longPassword.size()));
            if (c.move == Move::toButton) {
                EXPECT_EQ(chars, atMove) << "a key reached the field after the focus left it";
            }
            press(kAgentTitle, "Cancel");
            EXPECT_TRUE(waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s));
        }
        // Not one key: each goes out only after a last look at the focus
        // with the server held, so nothing can move it in between.
        const std::string stray = notesText();
        EXPECT_EQ(stray, "") << "typed into another program's window";
        endAsUser(pkexec);
        endAsUser(agent);
    }
}

// The owner's face, yet nothing may be typed: the saved password was
// refused at the lock screen, or the field already holds what the user
// began to type.
TEST_F(PromptsWithAFace, NothingIsTypedIntoAFieldThatIsNotOursToFill) {
    struct Case {
        const char* name;
        bool rejected;
        const char* typedFirst;
        int characters;
    };
    const std::vector<Case> cases = {
        {"the saved password was refused", true, "", 0},
        {"the user began to type", false, "x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSettings(true, true, c.rejected);
        startVeyra(m->ownerClip);
        startAgent(kGnomeAgent);
        startPkexec();
        ASSERT_TRUE(dialogShows(kAgentTitle, 20)) << pkexecOutput();
        if (*c.typedFirst) {
            Launch type;
            type.arguments = {"/usr/bin/xdotool", "type", "--", c.typedFirst};
            type.environment = {kPath, "LANG=C.UTF-8", "DISPLAY=" + m->display};
            EXPECT_EQ(TestProcess::runToEnd(type).status, 0);
        }
        // The settle wait, and a whole check with the owner blinking.
        std::this_thread::sleep_for(12s);
        EXPECT_EQ(passwordChars(kAgentTitle), c.characters);
        const std::string lines = logSince(from);
        EXPECT_EQ(lines.find("password filled"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("stopped typing"), std::string::npos) << lines;
        press(kAgentTitle, "Cancel");
        EXPECT_TRUE(waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s));
        EXPECT_EQ(pkexecOutput().find("uid=0"), std::string::npos) << pkexecOutput();
        stopVeyra();
        endAsUser(pkexec);
        endAsUser(agent);
    }
}

// The keyring's own prompt: the login collection locked, a lookup asks to
// unlock it; Veyra fills the password, the test presses Unlock, and the
// lookup gets its secret.
TEST_F(PromptsWithAFace, TheOwnersFaceFillsTheKeyringsUnlockPrompt) {
    ASSERT_EQ(asUser({kKeyringProbe.string(), "store"}, sessionEnvironment(), kProbeSecret).status, 0);
    startVeyra(m->ownerClip);
    const Outcome locked = asUser({kKeyringProbe.string(), "lock"}, sessionEnvironment());
    ASSERT_EQ(locked.status, 0) << locked.output;
    startLookup();
    ASSERT_TRUE(dialogShows(kKeyringTitle, 20)) << "the keyring did not ask: " << lookedUp();
    dumpTrees("keyring-up");
    const std::optional<std::string> filled = awaitLog("keychain popup: password filled", 30s);
    ASSERT_TRUE(filled) << "Veyra did not fill the keyring's prompt:\n" << logSince(from);
    EXPECT_EQ(passwordChars(kKeyringTitle), kPasswordCharacters);
    EXPECT_EQ(probe({"label", "Filled in. Now click the button.", "5"}).status, 0);
    dumpTrees("keyring-filled");
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(dialogShows(kKeyringTitle, 0)) << "the prompt went without the test pressing its button";
    EXPECT_EQ(lookedUp().find("secret:"), std::string::npos) << lookedUp();

    press(kKeyringTitle, "Unlock");
    EXPECT_TRUE(waitUntil([&] { return TestProcess::ended(lookup); }, 20s)) << lookedUp();
    lookup = -1;
    EXPECT_NE(lookedUp().find(std::string("secret:") + kProbeSecret), std::string::npos) << lookedUp();
}

// A program that is not a known agent, with a dialog dressed as one: its
// title, its text, a focused password field. Never typed into.
TEST_F(PromptsWithAFace, ALookAlikeDialogIsNeverTypedInto) {
    startVeyra(m->ownerClip);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    Launch dialog;
    dialog.arguments = {"/usr/bin/python3",
                        kLookAlike.string(),
                        kAgentTitle,
                        "Authentication is needed to run `/usr/bin/id' as the super user",
                        "An application is attempting to perform an action that requires privileges. Authentication "
                        "is required to perform this action.",
                        "Password:"};
    dialog.environment = sessionEnvironment();
    dialog.user = m->user;
    dialog.folder = m->home;
    dialog.cgroup = m->session->cgroupProcs;
    dialog.input = pipe[0];
    dialog.dieWithTest = true;
    lookAlike = TestProcess::launch(dialog);
    ::close(pipe[0]);
    ASSERT_TRUE(dialogShows(kAgentTitle, 20));
    dumpTrees("look-alike");
    // The settle wait, a whole check with the owner blinking, and more.
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(passwordChars(kAgentTitle), 0);
    const std::string lines = logSince(from);
    EXPECT_EQ(lines.find("password filled"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("looking for your face"), std::string::npos) << "not a known agent: no check\n" << lines;
    ::close(pipe[1]);
}

// The login keyring's unlock prompt, with Veyra's own saved password inside
// that very keyring, as when it was saved before face login left the
// keyring locked. Reading it must not ask for a second unlock, wait, or
// type anything: the filler says why it leaves the prompt to the user, who
// then unlocks it as ever.
TEST_F(PromptsWithAFace, TheKeyringPromptIsLeftAloneWhenVeyrasPasswordIsLockedInThatKeyring) {
    keyringChanged = true;
    const Outcome moved = asUser({kKeyringProbe.string(), "default-login"}, sessionEnvironment());
    ASSERT_EQ(moved.status, 0) << moved.output;
    ASSERT_EQ(savePassword(), "");
    ASSERT_EQ(asUser({kKeyringProbe.string(), "store"}, sessionEnvironment(), kProbeSecret).status, 0);
    startVeyra(m->ownerClip);
    const Outcome lockedKeyring = asUser({kKeyringProbe.string(), "lock"}, sessionEnvironment());
    ASSERT_EQ(lockedKeyring.status, 0) << lockedKeyring.output;
    startLookup();
    ASSERT_TRUE(dialogShows(kKeyringTitle, 20)) << "the keyring did not ask: " << lookedUp();
    const std::optional<std::string> left =
        awaitLog("keychain popup: the saved password could not be read (Keychain error -25308), left for you", 20s);
    EXPECT_TRUE(left) << logSince(from);
    EXPECT_EQ(passwordChars(kKeyringTitle), 0);
    EXPECT_EQ(logSince(from).find("looking for your face"), std::string::npos) << logSince(from);
    EXPECT_TRUE(TestProcess::running(app)) << m->veyraOutput();

    // The user unlocks it by hand, and both the lookup and Veyra's own read
    // go on as before.
    Launch type;
    type.arguments = {"/usr/bin/xdotool", "type", "--delay", "20", "--", kPassword};
    type.environment = {kPath, "LANG=C.UTF-8", "DISPLAY=" + m->display};
    EXPECT_EQ(TestProcess::runToEnd(type).status, 0);
    EXPECT_TRUE(waitUntil([&] { return passwordChars(kKeyringTitle) == kPasswordCharacters; }, 5s));
    press(kKeyringTitle, "Unlock");
    EXPECT_TRUE(waitUntil([&] { return TestProcess::ended(lookup); }, 20s)) << lookedUp();
    lookup = -1;
    EXPECT_NE(lookedUp().find(std::string("secret:") + kProbeSecret), std::string::npos) << lookedUp();
    const Outcome read = asUser({kSavePassword.string(), "--check"}, sessionEnvironment(), kPassword);
    EXPECT_EQ(read.status, 0) << read.output;
}

#ifdef VEYRA_PROMPTS_BENCH
// On demand, never in ctest (prompts_e2e_bench): the real Veyra on the real
// agents, five fills each, timed from the verifier's verdict on the frame
// that completes the blink to the fill's closing line, both read as Veyra
// writes them to its standard output. The verdict line comes as soon as
// that frame is analysed; the closing line follows the last key and the
// 10 ms pause after it. The 0.5 s the pop-up is given to settle comes before
// the check and is not in it.
//
//   prompts_e2e_bench [polkit-gnome|mate-polkit|gcr-prompter]
// One prompt's name from the command line measures that one alone.
std::string benchOnly;

TEST_F(PromptsWithAFace, MeasureFromTheBlinkToTheLastCharacterOnTheRealAgents) {
    constexpr int kRuns = 5;
    struct Prompt {
        const char* name;
        const char* title;
        const char* kind;
        std::function<void()> open, close;
    };
    const auto openAgent = [this](const fs::path& program) {
        return [this, program] {
            startAgent(program);
            startPkexec();
        };
    };
    const auto closeAgent = [this] {
        press(kAgentTitle, "Cancel");
        waitUntil([&] { return pkexecOutput().find("pkexec ended") != std::string::npos; }, 20s);
        endAsUser(pkexec);
        endAsUser(agent);
    };
    const std::vector<Prompt> prompts{
        {"polkit-gnome", kAgentTitle, "admin popup", openAgent(kGnomeAgent), closeAgent},
        {"mate-polkit", kAgentTitle, "admin popup", openAgent(kMateAgent), closeAgent},
        {"gcr-prompter", kKeyringTitle, "keychain popup",
         [this] {
             const Outcome locked = asUser({kKeyringProbe.string(), "lock"}, sessionEnvironment());
             EXPECT_EQ(locked.status, 0) << locked.output;
             startLookup();
         },
         [this] {
             press(kKeyringTitle, "Unlock");
             waitUntil([&] { return TestProcess::ended(lookup); }, 20s);
             lookup = -1;
         }},
    };
    ASSERT_EQ(asUser({kKeyringProbe.string(), "store"}, sessionEnvironment(), kProbeSecret).status, 0);
    startVeyra(m->ownerClip);
    const fs::path out = kState / "veyra.out";
    for (const Prompt& prompt : prompts) {
        if (!benchOnly.empty() && benchOnly != prompt.name) continue;
        SCOPED_TRACE(prompt.name);
        const std::string filledLine = std::string(prompt.kind) + ": password filled";
        const std::string refusedLine = std::string(prompt.kind) + ": not filled";
        std::vector<double> times;
        for (int run = 0; run < kRuns; ++run) {
            const std::size_t before = TestProcess::read(out).size();
            prompt.open();
            ASSERT_TRUE(dialogShows(prompt.title, 20)) << pkexecOutput() << lookedUp();
            std::optional<Clock::time_point> verdict, filled;
            waitUntil(
                [&] {
                    const std::string lines = TestProcess::read(out).substr(before);
                    if (!verdict && lines.find("check passed") != std::string::npos) verdict = Clock::now();
                    if (!filled && lines.find(filledLine) != std::string::npos) filled = Clock::now();
                    return filled.has_value() || lines.find(refusedLine) != std::string::npos;
                },
                40s, 1ms);
            if (!verdict || !filled) dumpTrees(std::string("bench-") + prompt.name);
            ASSERT_TRUE(verdict && filled) << "run " << run << ":\n" << TestProcess::read(out).substr(before);
            EXPECT_EQ(passwordChars(prompt.title), kPasswordCharacters);
            times.push_back(std::chrono::duration<double, std::milli>(*filled - *verdict).count());
            prompt.close();
        }
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%s, %d characters: ", prompt.name, kPasswordCharacters);
        for (const double t : times) std::printf("%.0f ", t);
        std::printf("ms; median %.0f ms, worst %.0f ms (target at most 300 ms)\n", sorted[sorted.size() / 2],
                    sorted.back());
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(filter) = "*MeasureFromTheBlink*";
    if (argc > 1) benchOnly = argv[1];
    return RUN_ALL_TESTS();
}
#endif
