#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/VeyraError.h"

// What the stores need from the operating system beyond the standard
// library: the home folder, private folders, and files replaced in one step
// that is already on disk when it returns. Implemented by the platform.
// Failures carry the system's own reason after the path, ready for a log
// line.
namespace FileSystem {

// The user's home folder ($HOME, else the account's entry); empty when
// neither says.
std::filesystem::path homeFolder();

// Creates `folder` and any missing parents, each with mode 0700; folders
// that already exist are left as they are.
std::optional<VeyraError> makePrivateFolder(const std::filesystem::path& folder);

// Writes `bytes` to a new file beside `file` with mode 0600, flushes it to
// the disk and renames it over `file`, so readers see the old or the new
// content and never a mix. On failure `file` is untouched and the new file
// is gone.
std::optional<VeyraError> replacePrivateFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace FileSystem
