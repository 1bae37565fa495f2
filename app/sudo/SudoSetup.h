#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/IntegrationStatus.h"

// Whether sudo asks Veyra for the face, and the one-line commands that
// switch it on or off. The files involved are root's; the application only
// reads them and shows the command for the user to run with sudo.
namespace SudoSetup {

// Installed, and trusting this build (on), another build (outdated), or not
// installed (off).
using Status = IntegrationStatus;

// The installed PAM module, as the PAM configuration names it.
inline constexpr std::string_view module = "/usr/local/lib/pam/pam_veyra.so";
inline constexpr std::string_view configurationFile = "/etc/pam.d/sudo_local";
inline constexpr std::string_view requirementFile = "/usr/local/etc/veyra/agent.requirement";
// sudo's own services, plain and "sudo -i", which include the configuration
// file before their password step once the integration is on.
inline constexpr std::string_view sudoService = "/etc/pam.d/sudo";
inline constexpr std::string_view sudoLoginService = "/etc/pam.d/sudo-i";

// In the bundle's resources: the installation script and the module it
// installs.
inline constexpr std::string_view scriptResource = "sudo-setup.sh";
inline constexpr std::string_view moduleResource = "pam_veyra.so";

// Where an installation is looked for: the system's, or the same layout
// under another root folder (the installation script's VEYRA_ROOT).
struct Installation {
    std::filesystem::path configurationFile;
    std::filesystem::path module;
    std::filesystem::path requirementFile;
    std::filesystem::path sudoService;
    std::filesystem::path sudoLoginService;

    static Installation under(const std::filesystem::path& root);
};

Status status();
// The configuration must name `module` (a mention anywhere counts), the
// module file must exist, sudo's services must include the configuration
// before their password step ("sudo -i"'s only where it exists), and the
// requirement file, trimmed, must equal `own`; both missing counts as equal.
Status status(const Installation& installation, const std::optional<std::string>& own);

// This build's code requirement line: the SHA-1 of the running executable
// in the form the PAM module and the restart helper accept,
// cdhash H"<40 lowercase hexadecimal digits>". Nothing when the executable
// cannot be read.
std::optional<std::string> ownRequirement();

// The Terminal command that runs the bundle's installation script with sudo.
// Nothing when the script is missing, and for enabling also when the module
// or the own requirement is.
std::optional<std::string> command(bool enable);
std::optional<std::string> command(bool enable, const std::filesystem::path& resources,
                                   const std::optional<std::string>& own);

// "sudo /bin/bash <script>", the start of every command that runs an
// installation script of the bundle; nothing when `script` is missing.
std::optional<std::string> scriptCommand(const std::filesystem::path& script);

// One shell word: single-quoted, each single quote inside written as '\''.
std::string quoted(std::string_view argument);

// For display only: each line of a command that quotes its arguments becomes
// "sudo bash <script file name> <first word after it>", with " …" when more
// quoted arguments follow; other lines stay as they are.
std::string shortForm(const std::string& command);

}  // namespace SudoSetup
