/*
 * Supplies the platform's session lock as a new LogindLock on each call.
 */
#include "platform/linux/LogindLock.h"

std::unique_ptr<SessionLock> platformSessionLock() { return std::make_unique<LogindLock>(); }
