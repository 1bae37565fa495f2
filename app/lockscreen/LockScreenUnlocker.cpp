#include "app/lockscreen/LockScreenUnlocker.h"

#include <memory>

#include "app/lockscreen/SessionLock.h"

bool LockScreenUnlocker::isLocked() {
    // One connection to the system for the whole process; the backend is
    // safe to ask from any thread.
    static const std::unique_ptr<SessionLock> lock = platformSessionLock();
    return lock->locked().value_or(false);
}
