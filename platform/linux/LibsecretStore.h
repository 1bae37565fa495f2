#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/store/SecretStore.h"

// The secret store on the Secret Service of the session bus (the desktop's
// keyring), through libsecret. Each operation opens its own connection to
// the bus (the one the environment names at the time), service proxy and
// session, and closes them again, so a keyring or bus that restarted leaves
// nothing stale behind. One deadline bounds the whole operation: past it,
// whatever is still pending is cancelled and the operation gives
// notAvailable. Prompts are refused, never shown.
class LibsecretStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultLimit{5000};

    explicit LibsecretStore(std::chrono::milliseconds limit = defaultLimit);

    SecretRead read(const SecretItemQuery& query) override;
    std::int32_t find(const SecretItemQuery& query) override;
    std::int32_t remove(const SecretItemQuery& query) override;
    std::int32_t add(const SecretItemQuery& query, std::string_view bytes) override;

private:
    std::chrono::milliseconds limit_;
};
