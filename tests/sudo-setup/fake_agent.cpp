// A stand-in for Veyra's agent for tests that go through the real sudo. It
// runs as the application does, without arguments and non-dumpable, and
// takes what it needs from its environment:
//
//   VEYRA_FAKE_AGENT_SOCKET=SOCKET VEYRA_FAKE_AGENT_REPLY=REPLY
//   VEYRA_FAKE_AGENT_RECORD=RECORD veyra-fake-agent
//
// listens at SOCKET (making its folder, mode 0700), answers every
// connection with REPLY and a line feed, and appends each request line it
// read to RECORD. It prints "ready" once it listens and runs until killed.
// What the module trusts is the SHA-1 of this program, so a copy with
// anything appended is "another program".

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char**) {
    const char* socketVariable = std::getenv("VEYRA_FAKE_AGENT_SOCKET");
    const char* replyVariable = std::getenv("VEYRA_FAKE_AGENT_REPLY");
    const char* record = std::getenv("VEYRA_FAKE_AGENT_RECORD");
    if (argc != 1 || !socketVariable || !replyVariable || !record) {
        std::fprintf(stderr,
                     "usage: VEYRA_FAKE_AGENT_SOCKET=... VEYRA_FAKE_AGENT_REPLY=... "
                     "VEYRA_FAKE_AGENT_RECORD=... veyra-fake-agent\n");
        return 2;
    }
    ::prctl(PR_SET_DUMPABLE, 0);
    const std::filesystem::path socket = socketVariable;
    const std::string reply = std::string(replyVariable) + "\n";
    std::error_code error;
    std::filesystem::create_directories(socket.parent_path(), error);
    ::chmod(socket.parent_path().c_str(), 0700);
    ::unlink(socket.c_str());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket.c_str(), 0600) != 0 || ::listen(listener, 4) != 0) {
        std::perror("veyra-fake-agent");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        timeval wait{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string request;
        char byte;
        while (request.size() < 256 && ::read(client, &byte, 1) == 1) {
            request += byte;
            if (byte == '\n') break;
        }
        std::ofstream(record, std::ios::app) << request;
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}
