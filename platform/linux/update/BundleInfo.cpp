/*
 * Reads a bundle folder's Info.plist with libplist for its identifier and short version string,
 * and tells whether this user may add and rename entries in a folder.
 */
#include <plist/plist.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/update/LinuxUpdate.h"

namespace {

std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    // libplist hands back a malloc'd copy, which is freed once it is held in a std::string.
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

}  // namespace

BundleInfo readBundleInfo(const std::filesystem::path& bundle) {
    BundleInfo info;
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) return info;
    // Set once the folder exists, even if Info.plist then turns out missing or unreadable.
    info.opens = true;
    std::ifstream in(bundle / "Info.plist", std::ios::binary);
    if (!in) return info;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    // An empty file or one over 1 MiB (1 << 20 = 1,048,576 bytes) is not parsed.
    if (xml.empty() || xml.size() > (1u << 20)) return info;
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    if (!root) return info;
    if (plist_get_node_type(root) == PLIST_DICT) {
        info.identifier = stringValue(root, "CFBundleIdentifier");
        info.version = stringValue(root, "CFBundleShortVersionString");
    }
    plist_free(root);
    return info;
}

bool isWritableFolder(const std::filesystem::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }
