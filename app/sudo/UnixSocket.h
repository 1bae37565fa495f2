#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Unix-domain stream sockets, what the agent socket and its command-line
// client need of them. Implemented by the platform.
namespace UnixSocket {

// The longest path an address holds, in bytes; the PAM module keeps to the
// same bound, so both sides agree on which paths work.
inline constexpr std::size_t maxPathBytes = 103;

// Who connected, as the kernel recorded it when they did.
struct Peer {
    unsigned userId;  // effective user id
    // Nothing when the kernel did not say, or the process has already gone
    // (its number may then belong to another process).
    std::optional<int> processId;
};

// One connected stream; closed when destroyed.
class Stream {
public:
    virtual ~Stream() = default;
    virtual std::optional<Peer> peer() = 0;
    // Applies to every later read; at least a millisecond.
    virtual void setReceiveTimeout(std::chrono::milliseconds timeout) = 0;
    // The number of bytes read, 0 at the end of the stream, -1 after a
    // time-out or an error.
    virtual long read(char* buffer, std::size_t size) = 0;
    // Writes all of `text`; false once the peer has gone. Never raises a
    // broken-pipe signal.
    virtual bool write(std::string_view text) = 0;
};

// A listening socket; closed when destroyed.
class Listener {
public:
    virtual ~Listener() = default;
    // Waits for the next connection; nothing once close was called.
    virtual std::unique_ptr<Stream> accept() = 0;
    // Makes a waiting and every later accept give nothing. Any thread.
    virtual void close() = 0;
};

// Binds a socket at `path` (which must not exist), gives the file `mode`
// and listens with `backlog`. On failure, the system's text for the reason.
std::variant<std::unique_ptr<Listener>, std::string> listen(const std::filesystem::path& path, unsigned mode,
                                                            int backlog);

// A connection to the socket at `path`, or nothing when there is no
// listener there or the path is too long for an address.
std::unique_ptr<Stream> connect(const std::filesystem::path& path);

// The effective user id of this process.
unsigned currentUserId();

}  // namespace UnixSocket
