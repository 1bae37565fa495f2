#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/restart/RestartUnlock.h"

// Everything unlock after a restart depends on, gathered in one snapshot and
// turned into problems, each with what to do about it. When nothing else is
// wrong, the helper is really asked to arm, and its own log line tells why
// it refused.
namespace RestartDiagnostics {

using ServiceStatus = RestartUnlock::ServiceStatus;

struct ArmTest {
    enum class Kind { refused, notTried, armed };
    Kind kind = Kind::notTried;
    // The helper's last log line, when it refused and left one.
    std::optional<std::string> reason;
    bool operator==(const ArmTest&) const = default;
};

struct Snapshot {
    // The file names of the installed files that are missing.
    std::vector<std::string> missingFiles;
    bool helperTrustsApp = false;
    ServiceStatus background = ServiceStatus::notFound;
    bool helperRunning = false;
    ServiceStatus openAtLogin = ServiceStatus::notRegistered;
    bool lockScreenEnabled = false;
    // What the setup still needs, as a sentence without its full stop.
    std::optional<std::string> setupNeeds;
    // Nothing when no password is saved (or the system could not check it).
    std::optional<bool> passwordIsLoginPassword;
    bool faceCheckPending = false;
    bool fileVaultOn = false;
    bool authRestartSupported = false;
    ArmTest armTest;
    bool loginStepArmed = false;
    // logind (systemd-logind or elogind) answers: without it nobody can tell
    // who sits at the console, and the helper cannot work.
    bool sessionManagerRunning = true;
};

enum class Fix {
    setUpHelper,
    openLoginItems,
    turnOnOpenAtLogin,
    turnOnLockScreen,
    finishSetup,
    enterPassword,
    lockNow,
    openSettings,
    reportBug
};

struct Problem {
    std::string title;
    std::string detail;
    Fix fix;
    bool operator==(const Problem&) const = default;
};

struct ToolResult {
    // Not zero also when the program could not be run.
    int status = -1;
    std::string output;
};

// The stand-in for the disk-encryption tool, installed with the helper.
inline constexpr const char* diskEncryptionTool = "/usr/local/lib/veyra/fdesetup";
inline constexpr const char* journalTool = "/usr/bin/journalctl";
// The helper's own log lines start with this.
inline constexpr std::string_view helperPrefix = "veyra restart:";

// What a run reads and asks of the system; the application's comes from the
// platform, tests give fakes.
struct Environment {
    RestartUnlock::Installation installation;
    std::function<RestartUnlock::Status()> status;
    std::function<ServiceStatus()> background;
    std::function<bool()> helperRunning;
    std::function<ServiceStatus()> openAtLogin;
    // The saved password, if any; the run wipes its copy.
    std::function<std::optional<std::string>()> readPassword;
    std::function<std::optional<bool>(const std::string&)> checkLoginPassword;
    std::function<bool()> faceCheckPending;
    // Nothing when logind does not answer; else whether the owner's session
    // is the active one at the console with its screen unlocked.
    std::function<std::optional<bool>()> unlockedOnConsole;
    std::function<ToolResult(const std::string& path, const std::vector<std::string>& arguments)> tool;
    std::function<bool(const std::string& request)> send;
    std::function<bool()> loginStepArmed;
    std::function<std::string()> userName;
    std::function<std::chrono::system_clock::time_point()> now;
};

// This platform's environment.
Environment platformEnvironment();

// Blocks (programs, the socket, the log); run off the main queue.
Snapshot run(bool lockScreenEnabled, const std::optional<std::string>& setupNeeds);
Snapshot run(bool lockScreenEnabled, const std::optional<std::string>& setupNeeds, const Environment& environment);

// The snapshot's problems, most basic first; `user` is the short user name
// some of them name.
std::vector<Problem> problems(const Snapshot& snapshot, const std::string& user);
std::string refusalDetail(const std::optional<std::string>& reason, const std::string& user);

// The helper's last own line in the system log since `since` (a few seconds
// of slack before it), after its prefix; nothing when there is none.
std::optional<std::string> lastHelperLine(std::chrono::system_clock::time_point since, const Environment& environment);
// The part after the prefix of the last output line that holds it.
std::optional<std::string> lastHelperLine(std::string_view journal);

// Runs a program with the arguments, waits for it within a bound, and gives
// its exit status and standard output. Implemented by the platform.
ToolResult tool(const std::string& path, const std::vector<std::string>& arguments);

// What the user does for a fix, said for the terminal; `setupCommand` is
// the command that sets the helper up, when the bundle has what it needs.
std::string fixText(Fix fix, const std::optional<std::string>& setupCommand);
// The whole report as `veyra diagnose-restart` prints it.
std::string report(const std::vector<Problem>& problems, const std::optional<std::string>& setupCommand);

// The application log's line for a run: "restart diagnostics: " and "no
// problems" or the titles joined by "; ".
std::string logLine(const std::vector<Problem>& problems);

// `veyra diagnose-restart`: runs the diagnostics for this user and prints
// the problems with their fixes. 0 when there are none, else 1.
int diagnoseFromTerminal();

}  // namespace RestartDiagnostics
