#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The application's side of the restart helper: its socket, and the marker
// that says a face check is owed after an unlocked restart. Both paths are
// the helper's; the calls that take a path exist for tests.
namespace RestartUnlock {

inline constexpr const char* socketPath = "/run/dev.veyra.restart.sock";
inline constexpr const char* faceCheckMarker = "/run/dev.veyra.face-check";
// How long the helper has to answer a request, and the longest answer read.
inline constexpr int receiveTimeoutSeconds = 30;
inline constexpr std::size_t longestAnswer = 16;

// A connected stream socket to the helper, or nothing.
std::optional<int> connectToHelper(const std::string& path = socketPath);
// One request, answered by the helper: true when the answer starts with
// "OK". Blocks for up to 30 s; callers run it on a background queue.
bool send(const std::string& text, const std::string& path = socketPath);
// True while a marker written by root names this process's user.
bool faceCheckPending(const std::string& marker = faceCheckMarker);
bool faceCheckPending(const std::string& marker, std::uint32_t userId);

// The user id a marker's text names: an unsigned 32-bit decimal number,
// white space around it and a leading "+" allowed, nothing else.
std::optional<std::uint32_t> markerUser(std::string_view text);
// The helper's answer counts as success when it starts with "OK".
bool answeredOK(std::string_view answer);

}  // namespace RestartUnlock
