#pragma once

#include <optional>
#include <string>

// What identifies this build to the programs that trust it: the digest of
// the running executable itself, not of whatever now lies at its path.
// Implemented by the platform.
namespace ExecutableDigest {

// SHA-1 as 40 lowercase hexadecimal digits; nothing when the executable
// cannot be read.
std::optional<std::string> ownSha1();

}  // namespace ExecutableDigest
