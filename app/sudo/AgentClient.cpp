#include "app/sudo/AgentClient.h"

#include <iostream>
#include <memory>

#include "app/store/Store.h"
#include "app/sudo/UnixSocket.h"
#include "app/sudo/Utf8.h"

bool sendToAgent(const std::string& command) { return sendToAgent(command, Store::socketPath(), std::cout); }

bool sendToAgent(const std::string& command, const std::filesystem::path& socket, std::ostream& out) {
    const std::unique_ptr<UnixSocket::Stream> agent = UnixSocket::connect(socket);
    if (!agent) {
        out << "Cannot reach Veyra. Open Veyra.app first." << std::endl;
        return false;
    }
    agent->write(command + "\n");

    std::string verdict;
    // Bytes rather than text until a line is complete, so that a character
    // split between two reads is not taken for a broken one.
    std::string pending;
    char chunk[4096];
    for (;;) {
        const long count = agent->read(chunk, sizeof chunk);
        if (count <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = repairUtf8(std::string_view(pending).substr(start, end - start));
            if (line == "OK" || line == "FAIL") {
                verdict = line;
            } else {
                out << line << std::endl;
            }
        }
        pending.erase(0, start);
    }
    // What follows the last line feed is not a whole line and is dropped.
    return verdict == "OK";
}
