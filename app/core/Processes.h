#pragma once

#include <vector>

// What the application needs to know about other processes. Implemented by
// the platform.
namespace Processes {

// Whether a process with this identifier exists now.
bool exists(int pid);

// Other processes of this user running this same program as the application
// (not as a command-line client), excluding this one.
std::vector<int> otherInstances();

}  // namespace Processes
