#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/VeyraError.h"

// A reader of the system log from the moment it starts. Implemented by the
// platform.
class SystemLogStream {
public:
    // A piece of the reader's output as it arrives: it may hold several
    // messages, or part of one.
    using Chunk = std::function<void(std::string_view)>;

    virtual ~SystemLogStream() = default;

    // Starts reading new messages that mention `text`; every piece is handed
    // to `chunk` on the reader's own thread. The reason when the reader
    // cannot be started.
    virtual std::optional<VeyraError> start(const std::string& text, Chunk chunk) = 0;
    // Ends the reader; no piece is handed over once it returns. Destruction
    // does the same.
    virtual void stop() = 0;
};

std::unique_ptr<SystemLogStream> systemLogStream();
