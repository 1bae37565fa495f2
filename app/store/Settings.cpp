/*
 * Keeps settings as one JSON object in a file and reads the file afresh on every lookup. Each
 * change reads the object, edits it and writes the whole file back in one step under a
 * process-wide lock. The ordered JSON type keeps keys in their stored order across rewrites.
 */
#include "app/store/Settings.h"

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/store/FileSystem.h"
#include "app/store/WholeFile.h"

namespace {

using Json = nlohmann::ordered_json;

// Not an object (missing, unreadable, damaged) reads as empty.
Json readObject(const std::filesystem::path& file) {
    const std::optional<std::string> text = readWholeFile(file);
    if (!text) return Json::object();
    Json json = Json::parse(*text, nullptr, false);
    return json.is_object() ? json : Json::object();
}

// The mutex is shared by every Settings object in the process. It keeps two concurrent changes
// from each reading the old file and one losing the other's key.
std::optional<VeyraError> change(const std::filesystem::path& file, const std::function<void(Json&)>& edit) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    Json json = readObject(file);
    edit(json);
    // The folder is made before every write, so a change still succeeds after the folder was
    // removed.
    if (std::optional<VeyraError> error = FileSystem::makePrivateFolder(file.parent_path())) return error;
    // Text that is not valid UTF-8 is stored with replacement characters
    // rather than failing the change.
    return FileSystem::replacePrivateFile(file, json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

}  // namespace

std::optional<bool> Settings::boolean(const std::string& key) const {
    const Json json = readObject(file_);
    const auto it = json.find(key);
    // A key holding another type, such as the string "true", reads as absent.
    if (it == json.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> Settings::text(const std::string& key) const {
    const Json json = readObject(file_);
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<VeyraError> Settings::setBoolean(const std::string& key, bool value) const {
    // Overwrites whatever the key held, of any type.
    return change(file_, [&](Json& json) { json[key] = value; });
}

std::optional<VeyraError> Settings::setText(const std::string& key, const std::string& value) const {
    return change(file_, [&](Json& json) { json[key] = value; });
}

std::optional<VeyraError> Settings::remove(const std::string& key) const {
    // Erasing a missing key changes nothing, but the file is still rewritten.
    return change(file_, [&](Json& json) { json.erase(key); });
}
