// Tries what a process of the owner could do to the running agent:
//
//   veyra-attach PID
//
// attaches to PID as a debugger and lets it go again. Exit status 0 when
// the attach worked, 1 when it was refused (with the reason), 2 on misuse.

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: veyra-attach PID\n");
        return 2;
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
    if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
        std::printf("veyra-attach: refused: %s\n", std::strerror(errno));
        return 1;
    }
    ::waitpid(pid, nullptr, 0);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    std::printf("veyra-attach: attached\n");
    return 0;
}
