#include "platform/linux/ProcProcessTree.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

std::optional<int> ProcProcessTree::parentOf(int processId) const {
    if (processId < 1) return std::nullopt;
    std::ifstream file(root_ / std::to_string(processId) / "stat");
    if (!file) return std::nullopt;
    // A record is one short line; a name cannot make it longer than this.
    std::string record(512, '\0');
    file.read(record.data(), static_cast<std::streamsize>(record.size()));
    record.resize(static_cast<std::size_t>(file.gcount()));

    // "pid (name) state ppid ...": the name may hold spaces and parentheses,
    // so the fields after it start at its last closing parenthesis.
    const std::size_t close = record.rfind(')');
    if (close == std::string::npos || close + 4 >= record.size()) return std::nullopt;
    const char* cursor = record.data() + close + 1;
    const char* const end = record.data() + record.size();
    if (*cursor++ != ' ') return std::nullopt;
    if (cursor == end || *cursor == ' ') return std::nullopt;
    ++cursor;  // the state letter
    if (cursor == end || *cursor++ != ' ') return std::nullopt;
    int parent = -1;
    const auto [next, error] = std::from_chars(cursor, end, parent);
    if (error != std::errc() || next == cursor || parent < 0) return std::nullopt;
    if (next != end && *next != ' ') return std::nullopt;
    return parent;
}

std::unique_ptr<ProcessTree> platformProcessTree() { return std::make_unique<ProcProcessTree>(); }
