#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/ProcessLaunch.h"

// The user's login keyring as a login starts it: gnome-keyring-daemon run
// as `keyring` says (the user, the session's cgroup, the environment),
// unlocked with the login password on its standard input, its output in
// `output`. Waits until the keyring file is made, which happens at the first
// unlock; only then is there a default collection. Then waits until the
// daemon holds the Secret Service's name: a client asking before that
// would have the bus start a second, locked keyring of its own, which can
// take the name first. Why not, or empty.
inline std::string startLoginKeyring(TestProcess::Launch keyring, const std::string& password,
                                     const std::filesystem::path& home, const std::filesystem::path& output,
                                     pid_t& pid) {
    using namespace std::chrono_literals;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    keyring.arguments = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"};
    keyring.input = in[0];
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    keyring.output = out;
    pid = TestProcess::launch(keyring);
    ::close(out);
    ::close(in[0]);
    (void)!::write(in[1], password.data(), password.size());
    ::close(in[1]);
    const std::filesystem::path login = home / ".local/share/keyrings/login.keyring";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(login)) {
        if (std::chrono::steady_clock::now() > deadline)
            return "the login keyring was not made: " + TestProcess::read(output);
        std::this_thread::sleep_for(20ms);
    }
    while (!TestProcess::sessionNameOwned(keyring, "org.freedesktop.secrets")) {
        if (std::chrono::steady_clock::now() > deadline)
            return "the login keyring did not take the Secret Service's name: " + TestProcess::read(output);
        std::this_thread::sleep_for(20ms);
    }
    return "";
}
