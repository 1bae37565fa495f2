#pragma once

#include <stdexcept>
#include <string>

// The application's one error value: a sentence that can be shown or logged
// as it stands. Only the few constructors and start operations that cannot go
// on throw it; everything else reports failure as a value.
class VeyraError : public std::runtime_error {
public:
    explicit VeyraError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};
