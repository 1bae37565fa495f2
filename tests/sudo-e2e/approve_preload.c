/* The owner's code loaded into the genuine program through the loader
 * (LD_PRELOAD, or LD_AUDIT, for which la_version makes it an auditor): it
 * makes the process non-dumpable as the application would, listens at
 * $VEYRA_E2E_SOCKET and approves every request from root, before the
 * program's own code ever runs. */

#define _GNU_SOURCE

#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

unsigned int la_version(unsigned int version) { return version; }

__attribute__((constructor)) static void approve(void) {
    const char* path = getenv("VEYRA_E2E_SOCKET");
    if (path == NULL) return;
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || chmod(path, 0600) != 0 ||
        listen(listener, 8) != 0)
        _exit(1);
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) continue;
        struct ucred peer;
        socklen_t size = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == 0) {
            char byte = 0;
            while (read(client, &byte, 1) == 1 && byte != '\n') {
            }
            (void)send(client, "OK\n", 3, MSG_NOSIGNAL);
        }
        close(client);
    }
}
