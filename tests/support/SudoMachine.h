#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "app/sudo/SudoSetup.h"
#include "tests/sudo-setup/Shell.h"
#include "tests/support/SharedFaces.h"

// What the tests that install Veyra's sudo integration on this very machine
// share: the files they change, writing them down first, and putting them
// back on every way out, also after a killed run.
namespace SudoMachine {

namespace fs = std::filesystem;

inline const fs::path sudoService = "/etc/pam.d/sudo";
inline const fs::path sudoLoginService = "/etc/pam.d/sudo-i";
inline const fs::path sudoLocal = "/etc/pam.d/sudo_local";
inline const fs::path configDir = "/usr/local/etc/veyra";
inline const fs::path pamDir = "/usr/local/lib/pam";
// Every such suite changes the same PAM files: one lock keeps them apart.
inline const fs::path lockFile = "/var/tmp/veyra-sudo-machine-test.lock";

// Waits until no other such suite runs; the lock is held while the
// descriptor stays open. -1 when the lock file cannot be opened.
inline int holdLock() {
    const int fd = ::open(lockFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::optional<passwd> account(const char* name) {
    const passwd* entry = ::getpwnam(name);
    if (!entry) return std::nullopt;
    return *entry;
}

// Installed for real by someone: such a machine is left alone.
inline bool installedHere() {
    const SudoSetup::Installation real = SudoSetup::Installation::under("/");
    return fs::exists(real.module) || fs::exists(real.requirementFile) ||
           Shell::read(real.configurationFile).find(SudoSetup::module) != std::string::npos;
}

inline std::string randomPassword() {
    std::random_device device;
    std::string password;
    const std::string alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    for (int i = 0; i < 20; ++i) password += alphabet[device() % alphabet.size()];
    return password;
}

// Notes in `state` what a run is about to change, before it changes it.
inline void writeDown(const fs::path& state) {
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    Shell::write(state / "sudo", Shell::read(sudoService));
    if (fs::exists(sudoLoginService)) Shell::write(state / "sudo-i", Shell::read(sudoLoginService));
    if (fs::exists(sudoLocal)) Shell::write(state / "sudo_local", Shell::read(sudoLocal));
    if (fs::exists(configDir)) Shell::write(state / "had-config-dir", "");
    if (fs::exists(pamDir)) Shell::write(state / "had-pam-dir", "");
}

// Puts back what writeDown noted and removes the test user and its sudoers
// entry. Safe at any point, any number of times; nothing when no run left
// notes. The user's processes must be gone first.
inline void restore(const fs::path& state, const char* user, const fs::path& sudoers) {
    if (!fs::exists(state)) return;
    if (fs::exists(state / "sudo")) {
        const std::string original = Shell::read(state / "sudo");
        if (Shell::read(sudoService) != original) Shell::write(sudoService, original);
    }
    if (fs::exists(state / "sudo-i")) {
        const std::string original = Shell::read(state / "sudo-i");
        if (Shell::read(sudoLoginService) != original) Shell::write(sudoLoginService, original);
    }
    if (fs::exists(state / "sudo_local"))
        Shell::write(sudoLocal, Shell::read(state / "sudo_local"));
    else if (fs::exists(state / "sudo"))
        fs::remove(sudoLocal);
    fs::remove(fs::path(SudoSetup::module));
    fs::remove(fs::path(SudoSetup::requirementFile));
    if (!fs::exists(state / "had-config-dir")) fs::remove(configDir);
    if (!fs::exists(state / "had-pam-dir")) fs::remove(pamDir);
    fs::remove(sudoers);
    // -f: a process of the user left by a killed run may linger unreaped.
    if (account(user)) Shell::run(std::string("userdel -f -r ") + user);
    fs::remove(fs::path("/var/lib/sudo/lectured") / user);
    std::error_code error;
    fs::remove_all(fs::path("/run/sudo/ts") / user, error);
    fs::remove_all(state, error);
}

}  // namespace SudoMachine

// Skips a test that must change this machine's PAM files when it cannot
// (not root, no sudo); under CI a missing sudo is a failure.
#define REQUIRE_SUDO_MACHINE(why)                                                                              \
    do {                                                                                                       \
        if (::geteuid() != 0) GTEST_SKIP() << why << ": run as root";                                          \
        if (!std::filesystem::exists("/usr/bin/sudo") || !std::filesystem::exists(SudoMachine::sudoService) || \
            !std::filesystem::exists("/usr/sbin/useradd")) {                                                   \
            if (SharedFaces::underCI()) FAIL() << "sudo is not installed (scripts/setup installs it)";         \
            GTEST_SKIP() << "sudo is not installed";                                                           \
        }                                                                                                      \
    } while (0)
