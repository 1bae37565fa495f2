#pragma once

#include <optional>
#include <string>

#include "app/lockscreen/SessionLock.h"
#include "platform/linux/lockscreen/LogindSession.h"

// The session's LockedHint from logind on the system bus: this process's
// session, else the user's graphical one. One private connection (so losing
// the bus never ends the process), made on first use and again after the
// bus went away.
class LogindLock : public SessionLock {
public:
    // The system bus, or the bus at `address`.
    explicit LogindLock(std::optional<std::string> address = std::nullopt) : session_(std::move(address)) {}

    std::optional<bool> locked() override { return session_.locked(); }

private:
    LogindSession session_;
};
