#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sudo/SystemLog.h"

// A SystemLogStream fed by the standard output of a program: `command` gives
// the program's path and arguments for the text asked for. The program runs
// in a process group of its own, which stop ends.
std::unique_ptr<SystemLogStream> programOutputStream(
    std::function<std::vector<std::string>(const std::string& text)> command);
