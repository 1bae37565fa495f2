/* A stand-in for the application's side of the restart socket: sends its
 * standard input as one request, closes its writing side, and prints the
 * answer. With "silent" it connects and sends nothing, keeping its side
 * open, as a peer that never finishes its request would. */

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    static char request[8192];
    size_t length = 0;
    int silent = argc >= 3 && strcmp(argv[2], "silent") == 0;
    if (!silent) {
        ssize_t n;
        while (length < sizeof request && (n = read(0, request + length, sizeof request - length)) > 0)
            length += (size_t)n;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 3;
    if (!silent) {
        /* As the application does: a helper that refuses the peer answers
         * without reading, so the write may fail and the answer still be
         * there to read. */
        if (length > 0) (void)!send(fd, request, length, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    }
    char answer[64];
    size_t used = 0;
    ssize_t n;
    while (used < sizeof answer && (n = read(fd, answer + used, sizeof answer - used)) > 0) used += (size_t)n;
    fwrite(answer, 1, used, stdout);
    close(fd);
    return 0;
}
