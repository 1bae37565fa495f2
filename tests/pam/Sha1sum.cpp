/*
 * Runs the system's sha1sum on the file through a shell pipe and returns the first 40 characters
 * it prints, or empty on failure.
 */
#include "tests/pam/Sha1sum.h"

#include <cstdio>
#include <memory>

std::string sha1sumOf(const std::filesystem::path& file) {
    const std::string command = "sha1sum < '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    char digits[41] = {};
    // The digest comes first in sha1sum's output, so exactly 40 bytes are read; a shorter read
    // gives an empty result.
    if (std::fread(digits, 1, 40, pipe.get()) != 40) return {};
    return std::string(digits, 40);
}
