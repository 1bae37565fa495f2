#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/IntegrationStatus.h"

// The application's side of unlock after a restart: the restart helper's
// socket, the marker that says a face check is owed after an unlocked
// restart, whether the helper is installed and trusts this build, whether
// the login step is armed, and the command that installs or removes the
// helper. The socket and marker paths are the helper's; the calls that take
// a path or an installation exist for tests.
namespace RestartUnlock {

inline constexpr const char* socketPath = "/run/dev.veyra.restart.sock";
inline constexpr const char* faceCheckMarker = "/run/dev.veyra.face-check";
// How long the helper has to answer a request, and the longest answer read.
inline constexpr int receiveTimeoutSeconds = 30;
inline constexpr std::size_t longestAnswer = 16;

// Installed (off), installed and trusting this build (on), or installed for
// another build (outdated).
using Status = IntegrationStatus;

// The files the installation script puts in place, as root's.
inline constexpr std::string_view installedHelper = "/usr/local/lib/veyra/veyra-restart-helper";
inline constexpr std::string_view requirementFile = "/usr/local/etc/veyra/restart.requirement";
// The daemon is a socket unit and the service it starts; the boot check a
// service of its own.
inline constexpr std::string_view socketUnit = "/etc/systemd/system/dev.veyra.restart.socket";
inline constexpr std::string_view serviceUnit = "/etc/systemd/system/dev.veyra.restart.service";
inline constexpr std::string_view bootUnit = "/etc/systemd/system/dev.veyra.restart-boot.service";
inline constexpr std::string_view loginBundle = "/usr/local/lib/veyra/VeyraLogin.bundle";
// The root tool that reads and writes the login right.
inline constexpr std::string_view authdbTool = "/usr/local/lib/veyra/veyra-authdb";
inline constexpr std::string_view loginRight = "system.login.console";
inline constexpr std::string_view loginMechanism = "VeyraLogin:login,privileged";
// The unit whose enablement says whether the system starts the helper.
inline constexpr std::string_view socketUnitName = "dev.veyra.restart.socket";

// In the bundle's resources: the installation script and what it installs.
inline constexpr std::string_view scriptResource = "restart-setup.sh";
inline constexpr std::string_view helperResource = "veyra-restart-helper";
inline constexpr std::string_view socketUnitResource = "dev.veyra.restart.socket";
inline constexpr std::string_view serviceUnitResource = "dev.veyra.restart.service";
inline constexpr std::string_view bootUnitResource = "dev.veyra.restart-boot.service";
inline constexpr std::string_view bundleResource = "VeyraLogin.bundle";

// Where an installation is looked for: the system's, or the same layout
// under another root folder.
struct Installation {
    std::filesystem::path helper;
    std::filesystem::path requirementFile;
    std::filesystem::path socketUnit;
    std::filesystem::path serviceUnit;
    std::filesystem::path bootUnit;
    std::filesystem::path loginBundle;

    static Installation under(const std::filesystem::path& root);
    // Every installed file, in the order a missing one is reported.
    std::vector<std::filesystem::path> files() const;
};

Status status();
// Off when the helper, its units or the login bundle are missing; else on
// when the requirement file, trimmed, equals `own` (both missing counts as
// equal), outdated otherwise.
Status status(const Installation& installation, const std::optional<std::string>& own);

// How the system treats the helper's socket unit, as `systemctl is-enabled`
// says it. The numbers are the ones the diagnostics show.
enum class ServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
ServiceStatus backgroundStatus();
// `systemctl is-enabled`'s exit status and first word: enabled (also
// enabled-runtime, static, alias, indirect, generated, transient) 1, disabled 0, masked 2,
// anything else, or a systemctl that could not run, 3.
ServiceStatus serviceStatus(int exitStatus, std::string_view output);

// The login right holds Veyra's login step, as the rights tool reads it; a
// tool that cannot answer means no.
bool loginStepArmed();
// The "mechanisms" of a right as the rights tool prints it (a property
// list); nothing when it is not one or has none. Implemented by the platform.
std::optional<std::vector<std::string>> rightMechanisms(const std::string& definition);
// Whether a right's mechanisms (nothing when the right could not be read or
// has none) hold Veyra's login step.
bool loginStepArmed(const std::optional<std::vector<std::string>>& mechanisms);

// The requests arming sends. The password goes last, with no line feed
// after it, so a password ending in white space arrives whole.
std::string armRequest(std::string_view user, std::string_view password);
inline constexpr const char* disarmRequest = "disarm\n";

// The command to paste into a terminal that runs the bundle's installation
// script with sudo. Nothing when the script is missing, and for enabling
// also when any file it installs or the own requirement is.
std::optional<std::string> command(bool enable);
std::optional<std::string> command(bool enable, const std::filesystem::path& resources,
                                   const std::optional<std::string>& own);

// A connected stream socket to the helper, or nothing.
std::optional<int> connectToHelper(const std::string& path = socketPath);
// One request, answered by the helper: true when the answer starts with
// "OK". Blocks for up to 30 s; callers run it on a background queue.
bool send(const std::string& text, const std::string& path = socketPath);
// True while a marker written by root names this process's user.
bool faceCheckPending(const std::string& marker = faceCheckMarker);
bool faceCheckPending(const std::string& marker, std::uint32_t userId);

// The user id a marker's text names: an unsigned 32-bit decimal number,
// white space around it and a leading "+" allowed, nothing else.
std::optional<std::uint32_t> markerUser(std::string_view text);
// The helper's answer counts as success when it starts with "OK".
bool answeredOK(std::string_view answer);

}  // namespace RestartUnlock
