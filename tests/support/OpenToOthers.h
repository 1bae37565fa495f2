#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

// The end-to-end suites' test user runs programs straight from the build
// folder: every folder above `path` must let others through, and `path`
// itself let them read (and run, for a program). Why not, or nothing.
inline std::optional<std::string> closedToOthers(const std::filesystem::path& path, bool program) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path.string() + " is missing";
    const mode_t needed = program ? S_IROTH | S_IXOTH : S_ISDIR(st.st_mode) ? S_IROTH | S_IXOTH : S_IROTH;
    if ((st.st_mode & needed) != needed) return path.string() + " is not open to other users";
    for (std::filesystem::path folder = path.parent_path(); folder != folder.root_path();
         folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return folder.string() + " does not let other users through";
    }
    return std::nullopt;
}
