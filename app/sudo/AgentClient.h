#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

// The command-line side of the agent socket, behind `veyra test` and
// `veyra enroll`: sends `command` to the running application, prints every
// line it streams back as it arrives, and gives true when the verdict was
// "OK". Without a running application it says so and gives false.
bool sendToAgent(const std::string& command);
// The same on another socket and output (tests).
bool sendToAgent(const std::string& command, const std::filesystem::path& socket, std::ostream& out);
