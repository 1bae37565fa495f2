/*
 * Unix-domain stream sockets on filesystem paths. listen binds a path, sets its mode, starts
 * listening and pairs the socket with a non-blocking wake pipe in an FdListener; connect gives a
 * client FdStream. accept blocks in poll on the socket and the wake pipe, so close from another
 * thread ends it by setting closed_ and writing one byte. FdStream owns its descriptor, retries
 * reads and sends on EINTR, and reports the peer's user and, where it can be vouched for, its
 * process id from the kernel's credentials.
 */
#include "app/sudo/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

// Older C library headers lack it; kernels from 6.5 on know it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace UnixSocket {
namespace {

// Text for an errno value, as strerror would give it.
std::string reason(int error) { return std::generic_category().message(error); }

// All bytes zero, the path's bytes copied without a terminator of their own;
// false (with errno set) for a path no address can hold.
bool unixAddress(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string& bytes = path.native();
    // An embedded zero byte would cut the path short for the kernel.
    if (bytes.empty() || bytes.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    if (bytes.size() > maxPathBytes) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Zeroing first leaves every byte after the copied path zero, which the terminator-less copy
    // relies on.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    return true;
}

class FdStream : public Stream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    ~FdStream() override { ::close(fd_); }

    std::optional<Peer> peer() override {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // A short length means the kernel did not fill a whole ucred; treated as no peer.
        if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
            return std::nullopt;
        Peer peer{credentials.uid, std::nullopt};
        // A pid of 0 means the kernel had no process to report, so processId stays empty.
        if (credentials.pid > 0) peer.processId = credentials.pid;
        // The number alone may already name another process if the peer has
        // gone; where the kernel hands out a descriptor for the peer process
        // itself, it tells whether that process is still the one.
        int process = -1;
        length = sizeof process;
        if (peer.processId) {
            if (getsockopt(fd_, SOL_SOCKET, SO_PEERPIDFD, &process, &length) == 0 && process >= 0) {
                // Signal 0 only tests that the process exists; EPERM still means it exists but may
                // not be signalled by us.
                const bool alive = syscall(SYS_pidfd_send_signal, process, 0, nullptr, 0) == 0 || errno == EPERM;
                ::close(process);
                if (!alive) peer.processId.reset();
            } else if (errno == ESRCH) {
                peer.processId.reset();
            }
        }
        return peer;
    }

    void setReceiveTimeout(std::chrono::milliseconds timeout) override {
        // A zero SO_RCVTIMEO means no timeout at all, so the minimum is 1 ms; 2500 ms gives tv_sec
        // 2 and tv_usec 500000.
        const long ms = std::max<long>(1, static_cast<long>(timeout.count()));
        timeval value{};
        value.tv_sec = ms / 1000;
        value.tv_usec = (ms % 1000) * 1000;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

    long read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t count = ::read(fd_, buffer, size);
            if (count < 0 && errno == EINTR) continue;
            // -1 on error, including a receive timeout, 0 at end of stream, else the byte count.
            return count < 0 ? -1 : static_cast<long>(count);
        }
    }

    bool write(std::string_view text) override {
        while (!text.empty()) {
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; a partial send loops
            // over the rest.
            const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    int fd_;
};

class FdListener : public Listener {
public:
    FdListener(int fd, int wakeRead, int wakeWrite) : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
    ~FdListener() override {
        ::close(fd_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    std::unique_ptr<Stream> accept() override {
        while (!closed_) {
            pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            // Poll failures other than EINTR pause up to 100 ms, or until woken, before retrying.
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                waitAMoment();
                continue;
            }
            // The wake byte is never drained, so every later accept returns nullptr at once too.
            if (closed_ || watched[1].revents) break;
            if (!watched[0].revents) continue;
            // The accepted descriptor gets close-on-exec in the same call.
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) return std::make_unique<FdStream>(client);
            switch (errno) {
                // The client went away or nothing was ready after all: poll again at once.
                case EINTR:
                case EAGAIN:
                case ECONNABORTED:
                case EPROTO:
                    break;
                default:
                    // Out of descriptors or memory: the pending connection
                    // stays queued, so waiting a little beats spinning on it.
                    waitAMoment();
            }
        }
        return nullptr;
    }

    void close() override {
        // closed_ is set before the byte, so a woken accept already sees it; a failed write still
        // leaves earlier bytes to wake it.
        closed_ = true;
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_, &byte, 1);
    }

private:
    void waitAMoment() {
        pollfd wake{wakeRead_, POLLIN, 0};
        // Sleeps up to 100 ms, cut short by close's byte.
        poll(&wake, 1, 100);
    }

    int fd_, wakeRead_, wakeWrite_;
    std::atomic<bool> closed_ = false;
};

}  // namespace

std::variant<std::unique_ptr<Listener>, std::string> listen(const std::filesystem::path& path, unsigned mode,
                                                            int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reason(errno);
    sockaddr_un address{};
    int pipeEnds[2] = {-1, -1};
    // The mode is applied before listen, so no client can connect under the file's default mode.
    if (!unixAddress(path, address) || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), mode) != 0 || ::listen(fd, backlog) != 0 ||
        ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        return reason(error);
    }
    return std::make_unique<FdListener>(fd, pipeEnds[0], pipeEnds[1]);
}

std::unique_ptr<Stream> connect(const std::filesystem::path& path) {
    sockaddr_un address{};
    // Every failure gives nullptr, without a reason.
    if (!unixAddress(path, address)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FdStream>(fd);
}

// The effective user id, for comparison with Peer's uid.
unsigned currentUserId() { return ::geteuid(); }

}  // namespace UnixSocket
