#include "tests/pam/FakeAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

FakeAgent::FakeAgent(std::filesystem::path socket, Behaviour behaviour)
    : socket_(std::move(socket)), behaviour_(std::move(behaviour)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::strcpy(address.sun_path, socket_.c_str());
    ::unlink(socket_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_.c_str(), 0600) != 0 || ::listen(listener_, 4) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("fake agent at " + socket_.string() + ": " + reason);
    }
    thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
    ::close(stopPipe_[1]);
    thread_.join();
    ::close(stopPipe_[0]);
    ::close(listener_);
    ::unlink(socket_.c_str());
}

std::vector<std::string> FakeAgent::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeAgent::pause(std::chrono::milliseconds delay) {
    pollfd stop{stopPipe_[0], POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(delay.count())) == 0;
}

void FakeAgent::serve() {
    for (;;) {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        serveOne(client);
        ::close(client);
    }
}

void FakeAgent::serveOne(int client) {
    if (!behaviour_.readRequest) return;
    std::string request;
    for (;;) {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(fds, 2, 2000) <= 0 || fds[0].revents != 0) break;
        char byte;
        if (::read(client, &byte, 1) != 1) break;
        request += byte;
        if (byte == '\n') break;
    }
    if (!request.empty()) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    for (const std::string& chunk : behaviour_.reply) {
        if (behaviour_.gap.count() > 0 && !pause(behaviour_.gap)) return;
        (void)::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    if (behaviour_.holdOpen) pause(std::chrono::hours(1));
}
