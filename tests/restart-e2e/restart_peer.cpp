// A peer of the restart helper's socket for the end-to-end test: the one
// program the installation trusts (the test installs its hash), or, copied,
// any other program.
//
//   restart-peer SOCKET              sends standard input as one request and
//                                    prints "ANSWER|MILLISECONDS"
//   restart-peer SOCKET --silent     connects, sends nothing, waits
//   restart-peer SOCKET --many N     N connections at once, each sending
//                                    noise; prints how many were answered
//   restart-peer SOCKET --app USER   arms for USER with the password on
//                                    standard input through the
//                                    application's own client; prints "OK"
//                                    or "FAIL" and the milliseconds
//
// Requests are sent the way the application sends them: all bytes, then
// the end of the writing side.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "app/restart/RestartUnlock.h"

namespace {

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Longer than the helper's own limit, so that its time-out shows.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string answerOf(int fd) {
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const auto start = std::chrono::steady_clock::now();
    const std::string mode = argc > 2 ? argv[2] : "";

    if (mode == "--many" && argc > 3) {
        const int count = std::stoi(argv[3]);
        std::vector<int> peers;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(argv[1]);
            if (fd >= 0) peers.push_back(fd);
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            sendAll(peers[i], i % 2 ? "arm\n" : std::string(200 + i, 'x'));
            ::shutdown(peers[i], SHUT_WR);
        }
        int answered = 0;
        for (const int fd : peers) {
            if (answerOf(fd) == "FAIL\n") ++answered;
            ::close(fd);
        }
        std::cout << answered << "\n";
        return 0;
    }

    const std::string request(std::istreambuf_iterator<char>(std::cin), {});
    if (mode == "--app" && argc > 3) {
        const bool ok = RestartUnlock::send(RestartUnlock::armRequest(argv[3], request), argv[1]);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::cout << (ok ? "OK\n" : "FAIL\n") << "|" << elapsed;
        return 0;
    }
    const int fd = connectTo(argv[1]);
    if (fd < 0) {
        std::cout << "cannot connect\n";
        return 1;
    }
    if (mode != "--silent") {
        sendAll(fd, request);
        ::shutdown(fd, SHUT_WR);
    }
    const std::string answer = answerOf(fd);
    ::close(fd);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << answer << "|" << elapsed;
    return 0;
}
