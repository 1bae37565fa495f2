#pragma once

#include <optional>
#include <string>

// The application's side of the restart helper: its socket, and the marker
// that says a face check is owed after an unlocked restart.
namespace RestartUnlock {

inline constexpr const char* socketPath = "/run/dev.veyra.restart.sock";
inline constexpr const char* faceCheckMarker = "/run/dev.veyra.face-check";

// A connected stream socket to the helper at `path`, or nothing.
std::optional<int> connectToHelper(const std::string& path = socketPath);
// One request, answered by the helper: true when the answer starts with
// "OK". Blocks for up to 30 s; callers run it on a background queue.
bool send(const std::string& text, const std::string& path = socketPath);
// True while the marker, written by root, names this process's user.
bool faceCheckPending(const std::string& marker = faceCheckMarker);
bool faceCheckPending(const std::string& marker, unsigned userId);

}  // namespace RestartUnlock
