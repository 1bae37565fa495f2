#include "app/store/Password.h"

#include "app/store/Log.h"
#include "app/store/Store.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= length) return false;
        for (std::size_t k = 1; k <= length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length + 1;
    }
    return true;
}

}  // namespace

std::string_view caseName(PasswordState state) {
    switch (state) {
        case PasswordState::missing:
            return "missing";
        case PasswordState::saved:
            return "saved";
        case PasswordState::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

namespace Store {

SecretItemQuery passwordQuery() { return {"Veyra", userName()}; }

PasswordRead readPassword() { return readPassword(platformSecretStore(), passwordQuery()); }

std::int32_t passwordStatus() { return passwordStatus(platformSecretStore(), passwordQuery()); }

std::int32_t savePassword(const std::string& password) {
    return savePassword(password, platformSecretStore(), passwordQuery());
}

std::optional<bool> checkLoginPassword(const std::string& password) {
    return checkLoginPassword(password, platformLoginPasswordChecker(), userName());
}

PasswordState passwordState(std::int32_t status) {
    if (status == KeychainStatus::success) return PasswordState::saved;
    if (status == KeychainStatus::itemNotFound) return PasswordState::missing;
    return PasswordState::unreadable;
}

bool passwordRejected() { return defaults().boolean(passwordRejectedKey).value_or(false); }

std::string userName() { return currentUserName(); }

PasswordRead readPassword(SecretStore& store, const SecretItemQuery& query) {
    SecretRead read = store.read(query);
    PasswordRead result{read.status, std::nullopt};
    if (!read.bytes) return result;
    // Copied to storage of its own rather than moved: a short string moved
    // from keeps its characters. Bytes that are not text were never a
    // password Veyra saved; they are still someone's secret.
    if (read.status == KeychainStatus::success && isUtf8(*read.bytes)) result.password = secretString(*read.bytes);
    wipeSecret(*read.bytes);
    return result;
}

std::int32_t passwordStatus(SecretStore& store, const SecretItemQuery& query) { return store.find(query); }

std::int32_t savePassword(const std::string& password, SecretStore& store, const SecretItemQuery& query) {
    // Refused before the old item is removed, so a bad value loses nothing.
    if (!isUtf8(password)) return KeychainStatus::badParameter;
    // An item that cannot be removed (a locked collection) makes the add
    // fail too, which is the status that counts.
    (void)store.remove(query);
    const std::int32_t status = store.add(query, password);
    if (status == KeychainStatus::success) {
        if (std::optional<VeyraError> error = defaults().setBoolean(passwordRejectedKey, false))
            log("password: saved, but could not clear passwordRejected: " + error->description());
    }
    return status;
}

std::optional<bool> checkLoginPassword(const std::string& password, LoginPasswordChecker& checker,
                                       const std::string& user) {
    // The account database reads passwords as C strings and would check only
    // the part before a NUL; no login password holds one.
    if (password.find('\0') != std::string::npos) return false;
    if (user.empty()) return std::nullopt;
    return checker.check(user, password);
}

}  // namespace Store
