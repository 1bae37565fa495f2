#pragma once

#include <filesystem>

#include "app/sudo/ProcessTree.h"

// The process tree as /proc shows it: each process's parent is the fourth
// field of <root>/<pid>/stat. Tests point it at a folder of their own.
class ProcProcessTree : public ProcessTree {
public:
    explicit ProcProcessTree(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
    std::optional<int> parentOf(int processId) const override;

private:
    std::filesystem::path root_;
};
