// The process entry: the application, with "test" or "enroll" a
// command-line client of the running application, or with
// "diagnose-restart" the restart diagnostics in the terminal.

#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/core/Application.h"
#include "app/core/Hardening.h"
#include "app/restart/RestartDiagnostics.h"
#include "app/sudo/AgentClient.h"

int main(int argc, char** argv) {
    Hardening::protectProcess();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that went away must not end the process: a socket peer or a
    // closed terminal is an ordinary failure of one write.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && (std::strcmp(argv[1], "test") == 0 || std::strcmp(argv[1], "enroll") == 0))
        return sendToAgent(argv[1]) ? 0 : 1;
    // Until the restart help has a window, its problems and fixes print here.
    if (argc >= 2 && std::strcmp(argv[1], "diagnose-restart") == 0) return RestartDiagnostics::diagnoseFromTerminal();
    return runApplication(argc, argv);
}
