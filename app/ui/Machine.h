#pragma once

#include <string>

// What a bug report says about the computer it came from. Implemented by the
// platform; empty texts where the system does not say.
namespace Machine {

// The system's name and version, as a person would read it.
std::string systemVersion();
// The computer's make and model.
std::string model();

}  // namespace Machine
