#include "app/restart/RestartUnlock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace RestartUnlock {

std::optional<int> connectToHelper(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The same bound as the agent socket's: the last byte stays a zero.
    const bool fits = path.size() < sizeof address.sun_path;
    if (fits) std::memcpy(address.sun_path, path.data(), path.size());
    if (fd < 0) return std::nullopt;
    if (!fits || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

bool send(const std::string& text, const std::string& path) {
    const std::optional<int> fd = connectToHelper(path);
    if (!fd) return false;
    const timeval timeout{receiveTimeoutSeconds, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The helper reads until the end of the request.
    (void)!::send(*fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(*fd, SHUT_WR);
    std::string answer;
    char byte = 0;
    while (answer.size() < longestAnswer && ::read(*fd, &byte, 1) == 1) answer += byte;
    ::close(*fd);
    return answeredOK(answer);
}

bool faceCheckPending(const std::string& marker) { return faceCheckPending(marker, ::getuid()); }

bool faceCheckPending(const std::string& marker, std::uint32_t userId) {
    // Only a plain file that root wrote is trusted: /run is root's, and a
    // link or a file of anyone else could name any user.
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    char text[64];
    ssize_t length = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) length = ::read(fd, text, sizeof text);
    ::close(fd);
    // A marker holds one number; a longer one is not a marker.
    if (length < 0 || length == static_cast<ssize_t>(sizeof text)) return false;
    const std::optional<std::uint32_t> user = markerUser(std::string_view(text, static_cast<std::size_t>(length)));
    return user && *user == userId;
}

}  // namespace RestartUnlock
