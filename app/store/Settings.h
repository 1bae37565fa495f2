#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/core/VeyraError.h"

// The application's settings: one JSON object in one file, read afresh at
// every use so that a change made by any component takes effect at the next
// read elsewhere. A missing or unreadable file reads as no settings.
class Settings {
public:
    explicit Settings(std::filesystem::path file) : file_(std::move(file)) {}

    // Nothing when the key is absent or holds another kind of value.
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::string> text(const std::string& key) const;

    // Each change rereads the file, changes one key and replaces the file
    // atomically; other keys are kept. Changes from threads of this process
    // are serialised, so none is lost.
    std::optional<VeyraError> setBoolean(const std::string& key, bool value) const;
    std::optional<VeyraError> setText(const std::string& key, const std::string& value) const;
    std::optional<VeyraError> remove(const std::string& key) const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};
