// The program the PAM module's tests pin as "Veyra": it behaves as the
// application does where the module can see it, and is told how to answer
// through its environment, because the application it stands for runs
// without arguments.
//
//   veyra-test-agent [ARGUMENT...]
//
// makes itself non-dumpable, listens and answers; with arguments it stands
// for a client mode of the application that answers all the same.
//
// VEYRA_TEST_AGENT_SOCKET   where to listen; unset: listen nowhere (an agent
//                           still starting)
// VEYRA_TEST_AGENT_REPLY    the reply, comma-separated chunks in hexadecimal
// VEYRA_TEST_AGENT_GAP_MS   pause before each chunk
// VEYRA_TEST_AGENT_READ     "0": close each connection before reading
// VEYRA_TEST_AGENT_HOLD     "1": keep each connection open after the reply
// VEYRA_TEST_AGENT_DUMPABLE "1": stay dumpable
// VEYRA_TEST_AGENT_FORK     "1": a child answers, and keeps the listener a
//                           while after
// VEYRA_TEST_AGENT_RECORD   file to which each connection's request is
//                           appended, followed by a zero byte
//
// It prints "ready" once it listens (or has nothing to listen on).

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> chunks(const std::string& hex) {
    std::vector<std::string> result;
    std::string current;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ',') {
            result.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    if (!hex.empty()) result.push_back(current);
    return result;
}

void ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

void serve(int client, int listener) {
    const std::string record = variable("VEYRA_TEST_AGENT_RECORD");
    std::string request;
    if (variable("VEYRA_TEST_AGENT_READ") != "0") {
        for (;;) {
            pollfd wait{client, POLLIN, 0};
            char byte;
            if (::poll(&wait, 1, 2000) != 1 || ::read(client, &byte, 1) != 1) break;
            request += byte;
            if (byte == '\n') break;
        }
    }
    if (!record.empty()) std::ofstream(record, std::ios::app | std::ios::binary) << request << '\0';

    const bool fork = variable("VEYRA_TEST_AGENT_FORK") == "1";
    if (fork && ::fork() != 0) return;
    const int gap = std::atoi(variable("VEYRA_TEST_AGENT_GAP_MS").c_str());
    for (const std::string& chunk : chunks(variable("VEYRA_TEST_AGENT_REPLY"))) {
        if (gap > 0) ::usleep(static_cast<useconds_t>(gap) * 1000);
        (void)::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    if (variable("VEYRA_TEST_AGENT_HOLD") == "1") ::pause();
    if (fork) {
        ::close(client);
        ::sleep(3);
        ::close(listener);
        ::_exit(0);
    }
}

}  // namespace

int main() {
    if (variable("VEYRA_TEST_AGENT_DUMPABLE") != "1") ::prctl(PR_SET_DUMPABLE, 0);
    const std::string path = variable("VEYRA_TEST_AGENT_SOCKET");
    if (path.empty()) {
        ready();
        for (;;) ::pause();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 4) != 0) {
        std::perror("veyra-test-agent");
        return 1;
    }
    ready();
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        serve(client, listener);
        ::close(client);
    }
}
