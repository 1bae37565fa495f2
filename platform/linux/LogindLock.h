#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/lockscreen/SessionLock.h"

// The session's LockedHint from systemd-logind on the system bus. Keeps one
// private connection (so losing the bus never ends the process), made on
// first use and again after the bus went away.
class LogindLock : public SessionLock {
public:
    // The system bus, or the bus at `address`.
    explicit LogindLock(std::optional<std::string> address = std::nullopt);
    ~LogindLock() override;
    LogindLock(const LogindLock&) = delete;
    LogindLock& operator=(const LogindLock&) = delete;

    std::optional<bool> locked() override;

    // logind's name for the caller's own session, or the user's graphical one.
    static constexpr const char* sessionPath = "/org/freedesktop/login1/session/auto";

private:
    struct Bus;
    std::optional<std::string> address_;
    std::mutex mutex_;
    std::unique_ptr<Bus> bus_;
};
