#pragma once

#include <functional>
#include <string>
#include <vector>

// The self-updater. For now only what launch needs: a copy started by an
// update waits for the old one to go away before it starts up.
class Updater {
public:
    // True when the arguments say this copy was started by an update
    // ("--after-update" and the old process's identifier); then waits, at
    // most 5 s, for that process to end. `exists` probes a process,
    // `pause` waits between probes.
    static bool waitForOldVersionIfUpdating(const std::vector<std::string>& args,
                                            const std::function<bool(int pid)>& exists,
                                            const std::function<void()>& pause);
};
