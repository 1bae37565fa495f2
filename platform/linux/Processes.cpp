#include "app/core/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace Processes {

bool exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

InstanceClaim taken() {
    InstanceClaim claim;
    claim.taken = true;
    return claim;
}

InstanceClaim unasked(std::string why) {
    InstanceClaim claim;
    claim.error = std::move(why);
    return claim;
}

// The claim is a lock on an open file: held while the descriptor stays open,
// which is for the rest of the process (never closed on purpose), and let go
// by the kernel however the process ends. Not passed on to programs this one
// starts (O_CLOEXEC), so none of them keeps it after this process is gone.
std::mutex claimMutex;
int claimed = -1;   // the descriptor holding the claim
int awaiting = -1;  // the descriptor a waiting thread will take it on

std::filesystem::path claimFile(const std::filesystem::path& folder, const std::string& identifier) {
    // An identifier names a file in the folder and nothing else.
    if (identifier.find('/') != std::string::npos || identifier.starts_with('.')) return {};
    return folder / (identifier + ".lock");
}

std::string failure(const std::filesystem::path& path, int error) {
    return path.string() + ": " + std::generic_category().message(error);
}

int openClaimFile(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Leaves this process's id in the file, for a copy that finds the claim
// taken: only a courtesy, as the lock and not the text is the claim.
void sign(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    static_cast<void>(written);
}

std::optional<int> signature(int fd) {
    char text[16] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    int pid = 0;
    const auto [end, error] = std::from_chars(text, text + n, pid);
    if (error != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
    return pid;
}

}  // namespace

InstanceClaim claimInstance(const std::filesystem::path& folder, const std::string& identifier) {
    std::lock_guard lock(claimMutex);
    if (claimed >= 0) return taken();
    const std::filesystem::path path = claimFile(folder, identifier);
    if (path.empty()) return unasked("the bundle identifier \"" + identifier + "\" cannot name a file");
    const int fd = openClaimFile(path);
    if (fd < 0) return unasked(failure(path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        InstanceClaim answer;
        if (error == EWOULDBLOCK) {
            answer.heldElsewhere = true;
            answer.holder = signature(fd);
        } else {
            answer.error = failure(path, error);
        }
        ::close(fd);
        return answer;
    }
    sign(fd);
    claimed = fd;
    return taken();
}

bool claimInstanceOnceFree(const std::filesystem::path& folder, const std::string& identifier) {
    std::lock_guard lock(claimMutex);
    if (claimed >= 0 || awaiting >= 0) return true;
    const std::filesystem::path path = claimFile(folder, identifier);
    if (path.empty()) return false;
    const int fd = openClaimFile(path);
    if (fd < 0) return false;
    awaiting = fd;
    std::thread([fd] {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return;  // never taken, then; the descriptor just stays open
        }
        std::lock_guard lock(claimMutex);
        sign(fd);
        claimed = fd;
    }).detach();
    return true;
}

}  // namespace Processes
