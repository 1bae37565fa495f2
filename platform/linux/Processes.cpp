#include "app/core/Processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Processes {

bool exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

// The process's arguments, NUL-separated in /proc.
std::vector<std::string> arguments(const std::filesystem::path& proc) {
    std::ifstream in(proc / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

}  // namespace

std::vector<int> otherInstances() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const int me = static_cast<int>(::getpid());
    const uid_t uid = ::getuid();
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        if (name.empty() || *end != '\0' || pid == me) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) != self || unreadable) continue;
        // "veyra test" and "veyra enroll" are clients of the application,
        // not other copies of it.
        const std::vector<std::string> args = arguments(entry.path());
        if (args.size() >= 2 && (args[1] == "test" || args[1] == "enroll")) continue;
        found.push_back(static_cast<int>(pid));
    }
    return found;
}

}  // namespace Processes
