#pragma once

#include <filesystem>
#include <string>

// The SHA-1 of a file as 40 lowercase hexadecimal digits, from the system's
// sha1sum, so that tests check Veyra's own digests rather than repeat them.
// Empty when sha1sum fails.
std::string sha1sumOf(const std::filesystem::path& file);
