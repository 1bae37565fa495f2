#pragma once

// Watches the session's lock screen and unlocks it with a face check. For
// now it holds what the agent socket and the prompt filler ask of it.
class LockScreenUnlocker {
public:
    // True while the session's lock screen is up. A session the system
    // cannot report on counts as unlocked.
    static bool isLocked();
};
