#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The status codes of the saved-password operations, in the numbers the
// interface and the logs show ("Keychain error -25308.").
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
// No item matches.
inline constexpr std::int32_t itemNotFound = -25300;
// The item or its collection is locked, or going on would need to ask the
// user; nobody was asked.
inline constexpr std::int32_t interactionNotAllowed = -25308;
// No secret store answered in time: none on the session bus, none running,
// or one that failed or hung.
inline constexpr std::int32_t notAvailable = -25291;
// The value cannot be stored as given.
inline constexpr std::int32_t badParameter = -50;
}  // namespace KeychainStatus

// Names one generic-password item: the service that owns it and the account
// it is for.
struct SecretItemQuery {
    std::string service;
    std::string account;
};

struct SecretRead {
    std::int32_t status = KeychainStatus::notAvailable;
    // The item's bytes as stored; present only with success.
    std::optional<std::string> bytes;
};

// The user's secret store, as the saved password needs it. No operation ever
// shows anything to the user: where the store would have to ask (a locked
// collection, a missing default collection), the operation fails with
// interactionNotAllowed instead. Every operation returns within a bounded
// time, whatever the store does. Safe to call from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual SecretRead read(const SecretItemQuery& query) = 0;
    // The status read would give, found without loading any secret: success
    // when an unlocked item matches, interactionNotAllowed when only locked
    // ones do, itemNotFound when none does.
    virtual std::int32_t find(const SecretItemQuery& query) = 0;
    // Removes every matching item that can be removed without asking;
    // success also when there was none.
    virtual std::int32_t remove(const SecretItemQuery& query) = 0;
    // Adds an item holding `bytes` to the user's default collection,
    // replacing a matching item there.
    virtual std::int32_t add(const SecretItemQuery& query, std::string_view bytes) = 0;
};

// This platform's secret store; defined by the platform backend.
SecretStore& platformSecretStore();

// Overwrites a secret's bytes in a way the compiler may not leave out, then
// empties it. Defined by the platform backend.
void wipeSecret(std::string& secret);

// A copy of secret bytes kept in a heap block of its own, never in the
// string's inline buffer, however short: moving the string then hands the
// block over and leaves no copy behind in the string moved from.
inline std::string secretString(std::string_view bytes) {
    std::string secret;
    secret.reserve(std::max(bytes.size(), std::string().capacity() + 1));
    secret.assign(bytes);
    return secret;
}
