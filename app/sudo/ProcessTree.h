#pragma once

#include <memory>
#include <optional>

// Which process started which, as the kernel reports it now.
class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    // The parent of `processId`; nothing when the process is gone or its
    // record cannot be read.
    virtual std::optional<int> parentOf(int processId) const = 0;
};

// This platform's process tree; defined by the platform backend.
std::unique_ptr<ProcessTree> platformProcessTree();
