#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/store/LoginPasswordChecker.h"

// Checks login passwords through Linux-PAM: pam_authenticate on a service of
// its own whose configuration scripts/setup installs ("auth required
// pam_unix.so"). Run by the user whose password it checks, pam_unix asks its
// setuid helper, so no privilege is needed. Without that configuration
// file the check does not run: PAM would otherwise fall back to the "other"
// service, whose rules are not ours to rely on.
class PamPasswordCheck final : public LoginPasswordChecker {
public:
    static constexpr const char* defaultService = "veyra-password";

    explicit PamPasswordCheck(std::string service = defaultService, std::filesystem::path configDir = "/etc/pam.d");

    std::optional<bool> check(const std::string& user, const std::string& password) override;

private:
    std::string service_;
    std::filesystem::path configDir_;
};
