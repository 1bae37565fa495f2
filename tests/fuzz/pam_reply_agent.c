/* The agent that the PAM reply fuzzer pins: a small program of its own,
 * started without arguments and with an empty environment, non-dumpable,
 * the only holder of its socket, so that the module trusts it as it trusts
 * the application and goes on to read its reply.
 *
 *   fuzz_pam_reply_agent
 *
 * Reads the socket path as one line on standard input, listens there, and
 * writes "ready\n" to standard output. Then, for each reply: reads its
 * length (4 bytes, host order) and bytes on standard input, serves one
 * connection (reads the request line, sends the reply, closes), and writes
 * the request line's length and bytes to standard output. */

#define _GNU_SOURCE

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_BYTES 65536

static int read_exactly(int fd, void* buffer, size_t size) {
    size_t used = 0;
    while (used < size) {
        ssize_t n = read(fd, (char*)buffer + used, size - used);
        if (n <= 0) return 0;
        used += (size_t)n;
    }
    return 1;
}

static int write_all(int fd, const void* buffer, size_t size) {
    size_t used = 0;
    while (used < size) {
        ssize_t n = write(fd, (const char*)buffer + used, size - used);
        if (n <= 0) return 0;
        used += (size_t)n;
    }
    return 1;
}

int main(void) {
    prctl(PR_SET_DUMPABLE, 0);

    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = 0;
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
        if (length + 1 >= sizeof address.sun_path) return 1;
        address.sun_path[length++] = c;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4) != 0)
        return 1;
    if (!write_all(1, "ready\n", 6)) return 1;

    static char reply[MAX_BYTES];
    static char request[MAX_BYTES];
    for (;;) {
        uint32_t size = 0;
        if (!read_exactly(0, &size, sizeof size) || size > MAX_BYTES || !read_exactly(0, reply, size)) return 0;
        int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (connection < 0) return 1;
        uint32_t used = 0;
        while (used < MAX_BYTES && read(connection, &c, 1) == 1 && c != '\n') request[used++] = c;
        (void)send(connection, reply, size, MSG_NOSIGNAL);
        close(connection);
        if (!write_all(1, &used, sizeof used) || !write_all(1, request, used)) return 1;
    }
}
