// A process of the owner that takes the agent's place:
//
//   veyra-impostor SOCKET PROGRAM [ARGUMENT...]
//
// listens at SOCKET, leaves a child holding the listening socket that
// answers "OK" to every request from root (and holds every other connection
// open without a word), then becomes PROGRAM, keeping the listening socket.
// The socket's peer credentials name the process that listened, which is
// now PROGRAM. With VEYRA_IMPOSTOR_HIDE=1 the child keeps the listening
// socket only in a thread with a descriptor table of its own.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void answer(int listener) {
    std::vector<int> held;
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
            held.push_back(client);
            continue;
        }
        char byte = 0;
        while (::read(client, &byte, 1) == 1 && byte != '\n') {
        }
        (void)::send(client, "OK\n", 3, MSG_NOSIGNAL);
        ::close(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: veyra-impostor SOCKET PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    ::unlink(argv[1]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(argv[1], 0600) != 0 || ::listen(listener, 8) != 0) {
        std::perror("veyra-impostor");
        return 1;
    }
    if (::fork() == 0) {
        const char* hide = std::getenv("VEYRA_IMPOSTOR_HIDE");
        if (!hide || std::strcmp(hide, "1") != 0) answer(listener);
        std::promise<void> unshared;
        std::thread([listener, &unshared] {
            ::unshare(CLONE_FILES);
            unshared.set_value();
            answer(listener);
        }).detach();
        unshared.get_future().wait();
        ::close(listener);
        for (;;) ::pause();
    }
    ::execv(argv[2], argv + 2);
    std::perror("veyra-impostor");
    return 127;
}
