#pragma once

#include <optional>
#include <string>

// Asks the system's account database whether a password is a user's login
// password. Never shows anything; safe to call from any thread.
class LoginPasswordChecker {
public:
    virtual ~LoginPasswordChecker() = default;

    // True when the system accepts `password` for `user`, false when it
    // refuses it, nothing when the check itself could not run.
    virtual std::optional<bool> check(const std::string& user, const std::string& password) = 0;
};

// This platform's checker; defined by the platform backend.
LoginPasswordChecker& platformLoginPasswordChecker();

// The short name of the account this process runs as; empty when the
// system has no entry for it. Defined by the platform backend.
std::string currentUserName();
