#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

// Small helpers for tests that run the installation script and sudo.
namespace Shell {

struct Run {
    int status = -1;     // the exit status; -1 when killed by a signal
    std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh.
inline Run run(const std::string& command) {
    Run result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Owner, group and permission bits, or nothing when the path is missing.
struct Metadata {
    unsigned uid = 0, gid = 0, mode = 0;
    bool operator==(const Metadata&) const = default;
};
inline std::optional<Metadata> metadata(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Metadata{st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// Every file and folder under a root: what it holds and who may change it,
// to tell what an installation changed.
struct Entry {
    Metadata metadata;
    std::string bytes;  // a link's target, a file's content
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline Tree snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    Tree tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        Entry entry{*metadata(item.path()), {}};
        if (item.is_symlink())
            entry.bytes = "-> " + fs::read_symlink(item.path()).string();
        else if (item.is_regular_file())
            entry.bytes = read(item.path());
        tree[fs::relative(item.path(), root).string()] = entry;
    }
    return tree;
}

}  // namespace Shell
