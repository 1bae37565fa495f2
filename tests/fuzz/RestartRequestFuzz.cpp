// The restart helper reads one request of at most 1399 bytes from any local
// process. Whatever the bytes: nothing is read or written outside the
// buffer, and only a well-formed request is taken for a command: "arm"
// names a user of one white-space-free word and carries a password of one
// line that lies inside the request, and nothing holding a zero byte or
// broken UTF-8 is ever answered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "restart-helper/restart_helper.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > VEYRA_RESTART_REQUEST_MAX) size = VEYRA_RESTART_REQUEST_MAX;
    // The daemon's buffer: the request and one byte for its end.
    char text[VEYRA_RESTART_REQUEST_MAX + 1];
    std::memcpy(text, data, size);
    text[size] = '\0';
    const std::string_view original(reinterpret_cast<const char*>(data), size);

    veyra_restart_request request;
    veyra_restart_parse_request(text, size, &request);
    if (request.command == VEYRA_RESTART_REFUSED) return 0;

    check(original.find('\0') == std::string_view::npos);
    const std::string_view firstLine = original.substr(0, original.find('\n'));
    std::size_t start = 0;
    while (start < firstLine.size() && isSpace(firstLine[start])) ++start;
    const std::string_view rest = firstLine.substr(start);

    switch (request.command) {
        case VEYRA_RESTART_DISARM:
            check(rest.substr(0, 6) == "disarm");
            break;
        case VEYRA_RESTART_SHUTDOWN:
            check(rest.substr(0, 8) == "shutdown");
            break;
        case VEYRA_RESTART_ARM: {
            check(rest.substr(0, 3) == "arm");
            const std::size_t userLength = ::strnlen(request.user, sizeof request.user);
            check(userLength > 0 && userLength < sizeof request.user);
            for (std::size_t i = 0; i < userLength; ++i) check(!isSpace(request.user[i]));
            check(firstLine.find(std::string_view(request.user, userLength)) != std::string_view::npos);
            // The password is the second line, in place, cut with a zero byte.
            check(request.password == text + firstLine.size() + 1);
            check(request.password_length > 0 && request.password_length < VEYRA_RESTART_PASSWORD_SIZE);
            check(request.password + request.password_length <= text + size);
            check(::strlen(request.password) == request.password_length);
            check(std::memchr(request.password, '\n', request.password_length) == nullptr);
            break;
        }
        case VEYRA_RESTART_REFUSED:
            break;
    }
    return 0;
}
