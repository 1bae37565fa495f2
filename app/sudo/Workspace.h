#pragma once

#include <memory>
#include <optional>
#include <string>

// An application with a window on the desktop.
struct RunningApplication {
    int processId = 0;
    // The name the desktop shows for it; empty when it has none.
    std::string name;
    bool operator==(const RunningApplication&) const = default;
};

// The desktop's view of its applications. Asked from any thread, several
// times a second while a check runs.
class Workspace {
public:
    virtual ~Workspace() = default;
    // The application whose window has the keyboard focus; nothing when no
    // window has it or the desktop cannot say.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
};

// This platform's desktop; defined by the platform backend.
std::unique_ptr<Workspace> platformWorkspace();
