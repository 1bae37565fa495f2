// Unlock after a restart on this very machine, for real: the installation
// with the command the application prints, the helper started the way its
// socket unit starts it, arming from the user's own trusted program, the
// pass left at the helper's stop, and the login after the "reboot" through
// LightDM's own automatic-login stack under Linux-PAM. LightDM is unpacked
// by scripts/setup, never installed; its PAM files and configuration are
// copied in only for the run. Runs as root; everything it changes is
// written down first and put back on every way out, also after a killed
// run.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include "app/restart/RestartUnlock.h"
#include "tests/pam/Sha1sum.h"
#include "tests/support/PrivateLogind.h"
#include "tests/support/ProcessLaunch.h"
#include "tests/support/SharedFaces.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestProcess::Outcome;

namespace {

const char* const kUser = "veyrarestart";
// Notes of what a run changes, kept where a killed run's next run finds them.
const fs::path kState = "/var/tmp/veyra-restart-e2e";
const fs::path kResources = VEYRA_TEST_RESOURCES;
const fs::path kLightdm = VEYRA_SOURCE_DIR "/.deps/lightdm/root";
const fs::path kPeer = VEYRA_RESTART_PEER;

// What the installation and the login put on the machine.
const fs::path kLibDir = "/usr/local/lib/veyra";
const fs::path kConfigDir = "/usr/local/etc/veyra";
const fs::path kHelper = "/usr/local/lib/veyra/veyra-restart-helper";
const fs::path kStateDir = "/var/lib/dev.veyra";
const fs::path kPass = "/var/lib/dev.veyra/restart-pass.plist";
const fs::path kMarker = "/run/dev.veyra.face-check";
// Where the application connects.
const fs::path kSocket = RestartUnlock::socketPath;
const fs::path kUnitDir = "/etc/systemd/system";
const char* const kUnits[] = {"dev.veyra.restart.socket", "dev.veyra.restart.service",
                              "dev.veyra.restart-boot.service"};
const char* const kUnitLinks[] = {"sockets.target.wants/dev.veyra.restart.socket",
                                  "multi-user.target.wants/dev.veyra.restart-boot.service"};
// LightDM as a machine that runs it has it.
const fs::path kLightdmConfig = "/etc/lightdm";
const fs::path kDropIn = "/etc/lightdm/lightdm.conf.d/60-veyra-restart.conf";
const char* const kLightdmServices[] = {"lightdm", "lightdm-autologin", "lightdm-greeter"};
const fs::path kAutologin = "/etc/pam.d/lightdm-autologin";
const fs::path kDisplayManager = "/etc/systemd/system/display-manager.service";
const fs::path kLightdmUnit = "/etc/systemd/system/lightdm.service";
// The armed automatic-login stack with a password check after Veyra's
// module, so that only the right password gets through.
const char* const kTestService = "veyra-restart-e2e";
const fs::path kTestServiceFile = "/etc/pam.d/veyra-restart-e2e";
const char* const kModuleName = "pam_veyra_login.so";

constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

std::string read(const fs::path& file) { return TestProcess::read(file); }

void write(const fs::path& file, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(file.c_str(), mode);
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void removeAll(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

Outcome run(std::vector<std::string> arguments, const std::string& input = "",
            std::optional<TestProcess::Identity> user = std::nullopt, std::chrono::seconds limit = 60s) {
    TestProcess::Launch launch;
    launch.arguments = std::move(arguments);
    launch.environment = {kPath, "LANG=C.UTF-8"};
    launch.user = std::move(user);
    launch.dieWithTest = true;
    return TestProcess::runToEnd(launch, input, limit);
}

Outcome shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

std::string randomPassword() {
    std::random_device device;
    const std::string alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    for (int i = 0; i < 20; ++i) password += alphabet[device() % alphabet.size()];
    return password;
}

long long bootTime() {
    std::istringstream stat(read("/proc/stat"));
    for (std::string key; stat >> key;)
        if (key == "btime") {
            long long value = 0;
            stat >> value;
            return value;
        }
    return 0;
}

unsigned frontTerminal() {
    const std::string active = TestProcess::firstLine("/sys/class/tty/tty0/active");
    if (active.rfind("tty", 0) != 0 || active.size() < 4) return 0;
    return static_cast<unsigned>(std::stoul(active.substr(3)));
}

// The user at the console, as a display manager's login makes them: a
// graphical session on seat0, on the virtual terminal in front where the
// machine has them (logind makes the session on that terminal the seat's
// active one; without virtual terminals, a seat's new session is the active
// one by itself).
std::optional<PrivateLogind::Session> openConsoleSession(PrivateLogind& logind, const TestProcess::Identity& user,
                                                         std::string& why) {
    const unsigned vt = frontTerminal();
    const PrivateLogind::Place console{
        .service = "lightdm-autologin", .seat = "seat0", .vt = vt, .tty = vt > 0 ? "tty" + std::to_string(vt) : ""};
    return logind.createSession(user, ":0", console, why);
}

void setModificationTime(const fs::path& file, long long seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// LightDM's combined configuration, as the display manager would read it.
std::string lightdmConfig() { return run({(kLightdm / "usr/sbin/lightdm").string(), "--show-config"}).output; }

// The first auth line of a PAM service.
std::string firstAuthLine(const std::string& service) {
    std::istringstream lines(service);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(" \t-");
        if (start != std::string::npos && line.compare(start, 4, "auth") == 0) return line;
    }
    return "";
}

// The restart pass as the helper writes it: an XML property list.
std::string passPlist(const std::string& user, const std::string& password) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>user</key>\n\t<string>" +
           user + "</string>\n\t<key>password</key>\n\t<string>" + password + "</string>\n</dict>\n</plist>\n";
}

// --- the machine: what a run changes, written down first ----------------

// Paths a run creates; each is removed again unless it was there before.
std::vector<fs::path> createdPaths() {
    std::vector<fs::path> paths = {kLibDir,         kConfigDir / "restart.requirement",
                                   kStateDir,       kMarker,
                                   kSocket,         kLightdmConfig,
                                   kDisplayManager, kLightdmUnit,
                                   kTestServiceFile};
    for (const char* unit : kUnits) paths.push_back(kUnitDir / unit);
    for (const char* link : kUnitLinks) paths.push_back(kUnitDir / link);
    for (const char* service : kLightdmServices) paths.push_back(fs::path("/etc/pam.d") / service);
    return paths;
}
// Folders a run may create on the way.
const fs::path kMadeFolders[] = {kConfigDir, kUnitDir / "sockets.target.wants", kUnitDir / "multi-user.target.wants",
                                 kUnitDir};

std::string noteName(const fs::path& path) {
    std::string name = path.string();
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Why this machine must be left alone: something a run would change is
// there already and is not a killed run's leftover.
std::optional<std::string> machineInUse() {
    for (const fs::path& path : createdPaths())
        if (present(path)) return path.string() + " exists (a display manager or Veyra installed here)";
    if (::getpwnam(kUser)) return std::string("the user ") + kUser + " exists";
    return std::nullopt;
}

void writeDown() {
    fs::create_directories(kState / "had");
    ::chmod(kState.c_str(), 0700);
    for (const fs::path& folder : kMadeFolders)
        if (present(folder)) write(kState / "had" / noteName(folder), "");
    write(kState / "run", "");
}

void endNoted(const fs::path& note) {
    pid_t pid = TestProcess::notedProcess(note);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::error_code error;
    fs::remove(note, error);
}

// Puts the machine back as the notes say. Safe at any point, any number of
// times; nothing when no run left notes.
void restore() {
    if (!present(kState / "run")) return;
    endNoted(kState / "helper.pid");
    const std::optional<TestProcess::Identity> user = TestProcess::identityOf(kUser);
    if (user) TestProcess::killProcessesOf(user->uid);
    PrivateLogind::repair(kState / "logind");
    if (user) run({"/usr/sbin/userdel", "-f", "-r", kUser});
    for (const fs::path& path : createdPaths()) removeAll(path);
    for (const fs::path& folder : kMadeFolders) {
        if (present(kState / "had" / noteName(folder))) continue;
        std::error_code error;
        fs::remove(folder, error);  // only when empty
    }
    removeAll(kState);
}

// --- the suite's shared set-up ------------------------------------------

struct Machine {
    std::string skip;    // why the suite cannot run here
    std::string broken;  // why its set-up failed
    std::optional<TestProcess::Identity> user;
    std::string password;
    std::string requirement;        // the trusted peer's, as the command installs it
    std::string autologinOriginal;  // LightDM's own stack
    std::string configBefore;       // lightdm --show-config before arming
    int lock = -1;
    std::unique_ptr<PrivateLogind> logind;
    std::optional<PrivateLogind::Session> console;
    pid_t helper = -1;
    long long armToOkMs = -1;
    long long passToLoginMs = -1;
};
Machine* machine = nullptr;

std::optional<std::string> missingTool() {
    const fs::path needed[] = {"/usr/bin/pamtester",
                               "/usr/bin/systemd-socket-activate",
                               "/usr/bin/systemd-analyze",
                               "/usr/bin/systemctl",
                               "/usr/bin/sudo",
                               "/usr/sbin/useradd",
                               kLightdm / "usr/sbin/lightdm",
                               kLightdm / "etc/pam.d/lightdm-autologin",
                               kResources / "restart-setup.sh",
                               kResources / "veyra-restart-helper",
                               kResources / "veyra-authdb",
                               kResources / "VeyraLogin.bundle" / kModuleName,
                               kPeer};
    for (const fs::path& path : needed)
        if (!present(path)) return path.string() + " is missing (scripts/setup and the build make it)";
    return std::nullopt;
}

std::string setUpMachine(Machine& m) {
    Outcome added = run({"/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh", kUser});
    if (added.status != 0) return "useradd: " + added.output;
    m.user = TestProcess::identityOf(kUser);
    m.password = randomPassword();
    Outcome set = run({"/usr/sbin/chpasswd"}, std::string(kUser) + ":" + m.password + "\n");
    if (set.status != 0) return "chpasswd: " + set.output;

    // LightDM as its package leaves it, and systemd's pointer to it.
    fs::create_directories(kLightdmConfig);
    fs::copy(kLightdm / "etc/lightdm", kLightdmConfig, fs::copy_options::recursive);
    for (const char* service : kLightdmServices)
        fs::copy_file(kLightdm / "etc/pam.d" / service, fs::path("/etc/pam.d") / service);
    fs::create_directories(kUnitDir);
    fs::copy_file(kLightdm / "lib/systemd/system/lightdm.service", kLightdmUnit);
    fs::create_symlink(kLightdmUnit, kDisplayManager);
    m.autologinOriginal = read(kAutologin);
    m.configBefore = lightdmConfig();

    // logind, with the user logged in at the console: the rights tool
    // turns on the automatic login of whoever sits there.
    m.logind = std::make_unique<PrivateLogind>(kState / "logind");
    if (!m.logind->failure().empty()) return "logind: " + m.logind->failure();
    std::string why;
    m.console = openConsoleSession(*m.logind, *m.user, why);
    if (!m.console) return why;

    // The one program the installation trusts: the test's peer, copied
    // where the user may run it.
    const std::string hash = sha1sumOf(kPeer);
    if (hash.size() != 40) return "cannot hash " + kPeer.string();
    m.requirement = "cdhash H\"" + hash + "\"";
    return "";
}

// The helper as its socket unit starts it: systemd-socket-activate on the
// unit's path, the socket open to everyone (the unit's mode 0666). Not
// armed, it ends itself after a quiet while; so it is started afresh when
// it has.
// A setting of an installed unit, as systemd reads it: the first
// "KEY=value" line.
std::string unitSetting(const char* unit, const std::string& key) {
    std::istringstream lines(read(kUnitDir / unit));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

bool startHelper(Machine& m) {
    if (m.helper > 0 && !TestProcess::ended(m.helper) && TestProcess::running(m.helper)) return true;
    m.helper = -1;
    // The socket and the program as the installed units name them.
    const fs::path listen = unitSetting("dev.veyra.restart.socket", "ListenStream");
    const std::string mode = unitSetting("dev.veyra.restart.socket", "SocketMode");
    const std::vector<std::string> program = words(unitSetting("dev.veyra.restart.service", "ExecStart"));
    if (listen.empty() || mode.empty() || program.empty()) return false;
    std::error_code error;
    fs::remove(listen, error);
    TestProcess::Launch launch;
    // The rights tool that the helper runs asks logind on this bus who is
    // at the console; systemd-socket-activate hands on only what -E names.
    launch.arguments = {"/usr/bin/systemd-socket-activate", "-l", listen.string(), "-E",
                        "DBUS_SYSTEM_BUS_ADDRESS=" + m.logind->address()};
    launch.arguments.insert(launch.arguments.end(), program.begin(), program.end());
    launch.environment = {kPath};
    launch.dieWithTest = true;
    m.helper = TestProcess::launch(launch);
    write(kState / "helper.pid", TestProcess::pidNote(m.helper));
    for (int i = 0; i < 100 && !present(listen); ++i) std::this_thread::sleep_for(20ms);
    // systemd-socket-activate has no socket mode of its own: the unit's.
    return ::chmod(listen.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))) == 0;
}

struct Answer {
    std::string text;
    long long ms = -1;
};

// One request from the trusted program (or `program`) as `user` (root
// when none).
Answer ask(const std::string& request, std::optional<TestProcess::Identity> user, const fs::path& program = kPeer,
           const std::string& mode = "", const std::string& argument = "") {
    std::vector<std::string> arguments = {program.string(), kSocket.string()};
    if (!mode.empty()) arguments.push_back(mode);
    if (!argument.empty()) arguments.push_back(argument);
    const Outcome outcome = run(arguments, request, std::move(user), 30s);
    const std::size_t bar = outcome.output.rfind('|');
    if (bar == std::string::npos) return {outcome.output, -1};
    return {outcome.output.substr(0, bar), std::stoll(outcome.output.substr(bar + 1))};
}

std::string armRequest(const Machine& m, const std::string& user) { return "arm " + user + "\n" + m.password; }

// Whether the login right holds Veyra's login step, as the rights tool says.
bool rightArmed() {
    const Outcome right = run({(kLibDir / "veyra-authdb").string(), "read", "system.login.console"});
    return right.output.find("VeyraLogin:login,privileged") != std::string::npos;
}

Outcome pamtester(const std::string& service, const std::string& user) {
    return run({"/usr/bin/pamtester", "-v", service, user, "authenticate", "acct_mgmt"}, "", std::nullopt, 60s);
}

class RestartEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine = new Machine;
        Machine& m = *machine;
        if (::geteuid() != 0) {
            m.skip = "needs root";
            return;
        }
        m.lock = PrivateLogind::lockMachine(m.broken);
        if (m.lock < 0) return;
        restore();  // a killed run's leftovers
        if (const std::optional<std::string> missing = missingTool()) {
            m.skip = *missing;
            return;
        }
        if (const std::optional<std::string> why = PrivateLogind::unavailable()) {
            m.skip = "no private logind: " + *why;
            return;
        }
        if (const std::optional<std::string> inUse = machineInUse()) {
            m.skip = *inUse + "; this machine is left alone";
            return;
        }
        writeDown();
        m.broken = setUpMachine(m);
    }
    static void TearDownTestSuite() {
        if (machine) {
            if (machine->armToOkMs >= 0) std::cout << "measured: arm to OK " << machine->armToOkMs << " ms\n";
            if (machine->passToLoginMs >= 0)
                std::cout << "measured: restart pass to a finished PAM login " << machine->passToLoginMs << " ms\n";
            if (machine->helper > 0) TestProcess::end(machine->helper);
            if (machine->console) machine->logind->closeSession(*machine->console);
            if (machine->user) TestProcess::killProcessesOf(machine->user->uid);
            machine->logind.reset();
        }
        restore();
        if (machine && machine->lock >= 0) ::close(machine->lock);
        delete machine;
        machine = nullptr;
    }
    void SetUp() override {
        if (!machine->broken.empty()) FAIL() << "setting up the machine: " << machine->broken;
        if (!machine->skip.empty()) {
            // A machine with a display manager or Veyra of its own is left
            // alone also under CI; anything missing that setup makes is a
            // failure there.
            if (SharedFaces::underCI() && machine->skip.find("left alone") == std::string::npos &&
                machine->skip != "needs root")
                FAIL() << machine->skip;
            GTEST_SKIP() << machine->skip;
        }
    }
    Machine& m = *machine;
};

}  // namespace

// 1. The command the application prints installs everything, and systemd
// accepts the units as installed.
TEST_F(RestartEndToEnd, InstallsWithTheApplicationsCommand) {
    const std::optional<std::string> command = RestartUnlock::command(true, kResources, m.requirement);
    ASSERT_TRUE(command) << "the bundle lacks a resource of the installation";
    ASSERT_EQ(command->rfind("sudo /bin/bash ", 0), 0u) << *command;
    const Outcome installed = shell(*command);
    ASSERT_EQ(installed.status, 0) << *command << "\n" << installed.output;

    EXPECT_EQ(read(kConfigDir / "restart.requirement"), m.requirement + "\n");
    EXPECT_EQ(read(kHelper), read(kResources / "veyra-restart-helper"));
    std::vector<std::string> units;
    for (const char* unit : kUnits) units.push_back((kUnitDir / unit).string());
    std::vector<std::string> verify = {"/usr/bin/systemd-analyze", "verify"};
    verify.insert(verify.end(), units.begin(), units.end());
    const Outcome verified = run(verify);
    EXPECT_EQ(verified.status, 0) << verified.output;
    // The units start what the application and the helper expect.
    EXPECT_EQ(unitSetting("dev.veyra.restart.socket", "ListenStream"), RestartUnlock::socketPath);
    EXPECT_EQ(unitSetting("dev.veyra.restart.socket", "SocketMode"), "0666");
    EXPECT_EQ(unitSetting("dev.veyra.restart.service", "ExecStart"), RestartUnlock::installedHelper);
    EXPECT_EQ(unitSetting("dev.veyra.restart-boot.service", "ExecStart"),
              std::string(RestartUnlock::installedHelper) + " boot-check");
    EXPECT_EQ(run({"/usr/bin/systemctl", "is-enabled", "dev.veyra.restart.socket"}).output, "enabled\n");
    EXPECT_EQ(run({"/usr/bin/systemctl", "is-enabled", "dev.veyra.restart-boot.service"}).output, "enabled\n");
    EXPECT_EQ(RestartUnlock::status(RestartUnlock::Installation::under("/"), m.requirement), RestartUnlock::Status::on);
}

// Before arming: peers the helper must not obey. Each is answered "FAIL"
// without anything being armed, and the helper lives on.
TEST_F(RestartEndToEnd, RefusesHostilePeers) {
    ASSERT_TRUE(present(kHelper)) << "not installed";
    const fs::path impostor = kState / "impostor";
    fs::copy_file(kPeer, impostor, fs::copy_options::overwrite_existing);
    std::ofstream(impostor, std::ios::app) << "another program";
    ::chmod(kState.c_str(), 0711);
    ::chmod(impostor.c_str(), 0755);

    struct Case {
        const char* name;
        std::string request;
        std::optional<TestProcess::Identity> peer;  // root when none
        fs::path program;
        std::string mode;
    };
    const std::string invalid = "arm \xff\xfe" + std::string(kUser) + "\n" + m.password;
    const std::optional<TestProcess::Identity> nobody = TestProcess::identityOf("nobody");
    ASSERT_TRUE(nobody);
    const Case cases[] = {
        {"root, even with the trusted program and the right password", armRequest(m, kUser), std::nullopt, kPeer, ""},
        {"another program of the user's", armRequest(m, kUser), m.user, impostor, ""},
        {"another user arming for the user", armRequest(m, kUser), nobody, kPeer, ""},
        {"the user arming for root", armRequest(m, "root"), m.user, kPeer, ""},
        {"the user arming for someone else", armRequest(m, "nobody"), m.user, kPeer, ""},
        {"1400 bytes", "arm " + std::string(kUser) + "\n" + std::string(1400, 'p'), m.user, kPeer, ""},
        {"invalid UTF-8", invalid, m.user, kPeer, ""},
        {"an unknown command", "unlock " + std::string(kUser), m.user, kPeer, ""},
        {"an arm without a password", "arm " + std::string(kUser) + "\n", m.user, kPeer, ""},
        // Answered once the helper's own receive time-out ends the wait,
        // well before the peer's.
        {"a peer that says nothing", "", m.user, kPeer, "--silent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startHelper(m)) << "the helper did not start";
        const Answer answer = ask(c.request, c.peer, c.program, c.mode);
        EXPECT_EQ(answer.text, "FAIL\n");
        EXPECT_FALSE(present(kDropIn)) << read(kDropIn);
        EXPECT_FALSE(rightArmed());
        EXPECT_FALSE(present(kPass));
    }

    ASSERT_TRUE(startHelper(m));
    const Outcome many = run({kPeer.string(), kSocket.string(), "--many", "40"}, "", m.user, 60s);
    EXPECT_EQ(many.output, "40\n");
    EXPECT_TRUE(TestProcess::running(m.helper)) << "the helper did not survive many peers at once";
    EXPECT_FALSE(rightArmed());
}

// Root's folders that someone else could change, or that lead elsewhere,
// are never used: the right arming from the right program is refused, and
// nothing is written through a link.
TEST_F(RestartEndToEnd, RefusesUnsafeFolders) {
    ASSERT_TRUE(present(kHelper)) << "not installed";
    const fs::path decoy = kState / "decoy";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"the state folder is a link",
         [&] {
             fs::create_directories(decoy);
             fs::create_directory_symlink(decoy, kStateDir);
         },
         [&] { removeAll(kStateDir); }},
        {"the state folder is group-writable",
         [] {
             fs::create_directories(kStateDir);
             ::chmod(kStateDir.c_str(), 0770);
         },
         [] { removeAll(kStateDir); }},
        {"the state folder belongs to the user",
         [&] {
             fs::create_directories(kStateDir);
             ::chmod(kStateDir.c_str(), 0700);
             (void)!::chown(kStateDir.c_str(), m.user->uid, m.user->gid);
         },
         [] { removeAll(kStateDir); }},
        {"the configuration folder is group-writable", [] { ::chmod(kConfigDir.c_str(), 0775); },
         [] { ::chmod(kConfigDir.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(kStateDir);
        c.arrange();
        ASSERT_TRUE(startHelper(m));
        // The helper may refuse to start at all: then nobody answers "OK".
        EXPECT_NE(ask(armRequest(m, kUser), m.user).text, "OK\n");
        EXPECT_FALSE(present(kDropIn)) << read(kDropIn);
        EXPECT_EQ(read(kAutologin), m.autologinOriginal);
        EXPECT_TRUE(!fs::exists(decoy) || fs::is_empty(decoy)) << "written through the link";
        if (m.helper > 0) TestProcess::end(m.helper);
        c.undo();
        removeAll(decoy);
    }
}

// 2 and 3. Arming from the user's trusted program: the automatic login of
// that user is on, with Veyra's module first; stopped, the helper leaves the
// pass for root alone.
TEST_F(RestartEndToEnd, ArmsThenLeavesThePassWhenStopped) {
    ASSERT_TRUE(present(kHelper)) << "not installed";
    ASSERT_TRUE(startHelper(m));
    // The application's own request, through its own client.
    const Answer armed = ask(m.password, m.user, kPeer, "--app", kUser);
    ASSERT_EQ(armed.text, "OK\n") << "logind's console: "
                                  << m.logind->loginctl({"seat-status", "seat0", "--no-pager"}).output
                                  << m.logind->loginctl({"list-sessions", "--no-pager"}).output;
    m.armToOkMs = armed.ms;
    std::cout << "arm to OK: " << armed.ms << " ms\n";
    // The same request again, word for word: the helper's very answer.
    EXPECT_EQ(ask(armRequest(m, kUser), m.user).text, "OK\n");

    const std::string config = lightdmConfig();
    EXPECT_NE(config.find("autologin-user=" + std::string(kUser) + "\n"), std::string::npos) << config;
    EXPECT_NE(config.find("autologin-user-timeout=0\n"), std::string::npos) << config;
    const std::string stack = read(kAutologin);
    EXPECT_NE(firstAuthLine(stack).find(kModuleName), std::string::npos) << stack;
    EXPECT_TRUE(rightArmed());
    // The stock rule, to be put back after the restart, is root's alone.
    for (const auto& [path, mode] : {std::pair{kStateDir, 0700u}, {kStateDir / "stock-login-rule.plist", 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }

    // Armed, the helper still refuses to re-arm for anyone else.
    EXPECT_EQ(ask(armRequest(m, "root"), m.user).text, "FAIL\n");
    EXPECT_NE(lightdmConfig().find("autologin-user=" + std::string(kUser) + "\n"), std::string::npos);
    EXPECT_FALSE(present(kPass)) << "the pass is written only when the helper stops";

    ASSERT_EQ(::kill(m.helper, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(m.helper, &status, 0), m.helper);
    m.helper = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    struct stat st {};
    ASSERT_EQ(::lstat(kPass.c_str(), &st), 0) << "no restart pass";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string pass = read(kPass);
    EXPECT_NE(pass.find("<string>" + std::string(kUser) + "</string>"), std::string::npos);
    EXPECT_NE(pass.find("<string>" + m.password + "</string>"), std::string::npos);
    // The login stays armed for the next boot.
    EXPECT_TRUE(rightArmed());
}

// 4 and 5. The boot after: LightDM's armed automatic-login stack logs the
// user in once with the pass, puts LightDM back as it was, and leaves the
// marker that owes a face check. A second login finds no pass and fails.
TEST_F(RestartEndToEnd, TheLoginAfterTheRestartUsesThePassOnce) {
    ASSERT_TRUE(present(kPass)) << "no pass from the step before";
    // Written during the last boot, as a shutdown writes it.
    setModificationTime(kPass, bootTime() - 60);
    std::string stack = read(kAutologin);
    const std::size_t module = stack.find(kModuleName);
    ASSERT_NE(module, std::string::npos) << stack;
    stack.insert(stack.find('\n', module) + 1, "auth\trequired\tpam_unix.so use_first_pass\n");
    write(kTestServiceFile, stack);

    const auto start = std::chrono::steady_clock::now();
    const Outcome login = pamtester(kTestService, kUser);
    m.passToLoginMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "restart pass to a finished PAM login: " << m.passToLoginMs << " ms\n";
    EXPECT_EQ(login.status, 0) << stack << login.output;

    EXPECT_FALSE(present(kPass));
    EXPECT_EQ(read(kMarker), std::to_string(m.user->uid) + "\n");
    // The application reads it as a face check owed by that user.
    EXPECT_TRUE(RestartUnlock::faceCheckPending(kMarker.string(), m.user->uid));
    EXPECT_EQ(read(kAutologin), m.autologinOriginal);
    EXPECT_FALSE(present(kDropIn));
    EXPECT_EQ(lightdmConfig(), m.configBefore);
    EXPECT_FALSE(rightArmed());

    const Outcome again = pamtester(kTestService, kUser);
    EXPECT_NE(again.status, 0) << again.output;
}

// A pass that is not exactly what the helper leaves is never used, and is
// gone after the attempt; what a link points at is left alone.
TEST_F(RestartEndToEnd, IgnoresBadPasses) {
    ASSERT_TRUE(present(kTestServiceFile)) << "no armed stack from the step before";
    ASSERT_TRUE(present(kStateDir));
    const fs::path elsewhere = kState / "elsewhere.plist";
    struct Case {
        const char* name;
        std::string content;
        std::function<void()> arrange;
        bool handedOn;  // the module hands the pass on; only the password check stops it
    };
    const std::string good = passPlist(kUser, m.password);
    const long long before = bootTime() - 60;
    const Case cases[] = {
        {"owned by someone else", good, [&] { (void)!::chown(kPass.c_str(), m.user->uid, m.user->gid); }, false},
        {"mode 0640", good, [] { ::chmod(kPass.c_str(), 0640); }, false},
        {"written after the boot", good, [] { setModificationTime(kPass, bootTime() + 5); }, false},
        {"a malformed property list", good.substr(0, good.size() / 2), [] {}, false},
        {"a user that does not exist", passPlist("veyranobody", m.password), [] {}, false},
        {"the wrong password", passPlist(kUser, m.password + "x"), [] {}, true},
        {"a symbolic link to a good pass", good,
         [&] {
             fs::rename(kPass, elsewhere);
             fs::create_symlink(elsewhere, kPass);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(kMarker);
        write(kPass, c.content, 0600);
        setModificationTime(kPass, before);
        c.arrange();
        const Outcome login = pamtester(kTestService, kUser);
        EXPECT_NE(login.status, 0) << login.output;
        EXPECT_FALSE(present(kPass));
        EXPECT_EQ(present(kMarker), c.handedOn) << "the face-check marker";
        if (present(elsewhere)) {
            EXPECT_EQ(read(elsewhere), good) << "the link's target was changed";
            removeAll(elsewhere);
        }
    }
    removeAll(kMarker);
}

// 6. Taking it away leaves nothing of Veyra's, and LightDM as it was.
TEST_F(RestartEndToEnd, DisableLeavesNothingBehind) {
    const std::optional<std::string> command = RestartUnlock::command(false, kResources, m.requirement);
    ASSERT_TRUE(command);
    const Outcome removed = shell(*command);
    ASSERT_EQ(removed.status, 0) << removed.output;
    for (const fs::path& path : {kLibDir, kConfigDir / "restart.requirement", kStateDir, kMarker, kDropIn})
        EXPECT_FALSE(present(path)) << path;
    for (const char* unit : kUnits) EXPECT_FALSE(present(kUnitDir / unit)) << unit;
    for (const char* link : kUnitLinks) EXPECT_FALSE(present(kUnitDir / link)) << link;
    EXPECT_EQ(read(kAutologin), m.autologinOriginal);
    EXPECT_EQ(lightdmConfig(), m.configBefore);
    EXPECT_EQ(RestartUnlock::status(RestartUnlock::Installation::under("/"), m.requirement),
              RestartUnlock::Status::off);
}
