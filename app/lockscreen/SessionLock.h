#pragma once

#include <memory>
#include <optional>

// The session's lock flag as the system keeps it: set while the lock screen
// is up. Asked from any thread, several times a second while the screen is
// locked, so an implementation answers quickly and never prompts.
class SessionLock {
public:
    virtual ~SessionLock() = default;
    // Nothing when the system cannot say (no session, no service).
    virtual std::optional<bool> locked() = 0;
};

// This platform's lock flag; defined by the platform backend.
std::unique_ptr<SessionLock> platformSessionLock();
