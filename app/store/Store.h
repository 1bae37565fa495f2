#pragma once

#include <filesystem>
#include <optional>

#include "app/core/VeyraError.h"
#include "app/store/Faces.h"
#include "app/store/Settings.h"

// Where the application keeps its files, and the operations on them. Every
// path hangs off one home folder, so tests and tools can move them all at once.
namespace Store {

// The current user's home folder, found once.
std::filesystem::path home();
// Moves every path below to another home folder (tests, tools).
void useHome(std::filesystem::path folder);

// Reads and writes the faces in another file from now on (tools).
void useFacesFile(std::filesystem::path file);

// home/.local/share/veyra: the faces file and the agent socket.
std::filesystem::path dir();
std::filesystem::path facesURL();
std::filesystem::path socketPath();
// home/.local/state/veyra/Veyra.log; the application creates its folder at start.
std::filesystem::path logURL();
// home/.config/veyra/settings.json
std::filesystem::path settingsURL();

// Creates dir (and missing parents) with mode 0700; an existing folder is fine.
std::optional<VeyraError> createDir();

// Encodes the faces and replaces the faces file atomically with a file of
// mode 0600. On failure the previous file is untouched and the error says
// why in the system's words.
[[nodiscard]] std::optional<VeyraError> saveFaces(const Faces& faces);
// Never fails: a missing, unreadable or malformed file reads as no faces and
// is left as it is. A file of the older layout (no looks) is migrated and
// rewritten.
Faces loadFaces();

// The same on another faces file, for tools that keep faces elsewhere; a
// missing folder is made private like dir.
[[nodiscard]] std::optional<VeyraError> saveFaces(const Faces& faces, const std::filesystem::path& file);
Faces loadFaces(const std::filesystem::path& file);

// The application's settings file (the user defaults).
Settings defaults();
// True unless the setting holds false; anything other than a Boolean counts as unset.
bool lockScreenEnabled();
bool menuBarIconShown();

}  // namespace Store
