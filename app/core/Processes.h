#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What the application needs to know about other processes. Implemented by
// the platform.
namespace Processes {

// Whether a process with this identifier exists now.
bool exists(int pid);

// Asking for the one running copy that a user may have of the application
// with bundle identifier `identifier`.
struct InstanceClaim {
    // This process holds the claim now, until it ends.
    bool taken = false;
    // Another copy holds it: its process id, when it could be read.
    bool heldElsewhere = false;
    std::optional<int> holder;
    // Neither: why the claim could not be asked for.
    std::string error;
};

// Takes, for the rest of this process's life, the claim to be this user's
// running copy of the application `identifier`, whatever folder its bundle
// is in: a lock on a file named after the identifier in `folder` (the agent
// socket's, so that copies that would share a socket share the claim). The
// kernel lets the lock go however the process ends, and of copies started
// together exactly one gets it. Asking again once taken changes nothing.
InstanceClaim claimInstance(const std::filesystem::path& folder, const std::string& identifier);

// For a copy started by an update, which runs beside the old copy while that
// one ends: takes the same claim as soon as it is let go, waiting on a thread
// of its own. False when the claim cannot be asked for at all.
bool claimInstanceOnceFree(const std::filesystem::path& folder, const std::string& identifier);

}  // namespace Processes
