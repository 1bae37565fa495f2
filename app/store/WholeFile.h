#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

// The whole content of a file; nothing when it cannot be opened or read to
// the end (a folder in its place opens but cannot be read).
inline std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad() || content.fail()) return std::nullopt;
    return std::move(content).str();
}
