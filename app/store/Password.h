#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/LoginPasswordChecker.h"
#include "app/store/SecretStore.h"

// Whether a login password is saved, as the interface shows it.
enum class PasswordState { missing, saved, unreadable };

// The case name as the logs write it: "missing", "saved", "unreadable".
std::string_view caseName(PasswordState state);

// The owner's login password, kept in the user's secret store as one item
// (service "Veyra", account = the user's short name) and read afresh at each
// use. Only a password that the system accepted as the login password is
// meant to be saved.
namespace Store {

// The settings key that pauses every automatic password entry after the
// lock screen refused the saved password.
inline constexpr const char* passwordRejectedKey = "passwordRejected";

struct PasswordRead {
    std::int32_t status = KeychainStatus::notAvailable;
    // The saved password; nothing unless the read succeeded and the item
    // holds UTF-8 text.
    std::optional<std::string> password;
};

// The item of the current user.
SecretItemQuery passwordQuery();

// Reads the item without ever asking the user. The status is the store's
// (0, -25300 when there is no item, -25308 when it is locked, -25291 when no
// store answered).
PasswordRead readPassword();
// The status readPassword would give, learnt without loading the password,
// so that showing whether one is saved never brings it into memory. Never
// asks the user either.
std::int32_t passwordStatus();
// Replaces the item with `password` and returns the status of the add; a
// successful add also clears "passwordRejected". Text that is not UTF-8 is
// refused with -50 and the saved item is left as it is.
std::int32_t savePassword(const std::string& password);
// True when the system accepts `password` as the current user's login
// password, false when it refuses it, nothing when the check could not run.
// An empty password is checked like any other.
std::optional<bool> checkLoginPassword(const std::string& password);

// Only the status decides: 0 saved, -25300 missing, anything else unreadable.
PasswordState passwordState(std::int32_t status);
// "passwordRejected" in the settings; absent or not a Boolean reads as false.
bool passwordRejected();
// The current user's short name, as the item and the messages use it.
std::string userName();

// The same on a given store, item and checker (tests, tools).
PasswordRead readPassword(SecretStore& store, const SecretItemQuery& query);
std::int32_t passwordStatus(SecretStore& store, const SecretItemQuery& query);
std::int32_t savePassword(const std::string& password, SecretStore& store, const SecretItemQuery& query);
std::optional<bool> checkLoginPassword(const std::string& password, LoginPasswordChecker& checker,
                                       const std::string& user);

}  // namespace Store
