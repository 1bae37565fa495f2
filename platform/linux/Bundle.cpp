/*
 * Locates the running program's bundle and reads its CFBundleIdentifier from Info.plist through
 * libplist. root is two levels above the executable, or empty when /proc/self/exe cannot be read,
 * which leaves resourcesDir a relative "Resources". identifier returns an empty string on any
 * failure.
 */
#include "app/core/Bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace Bundle {

std::filesystem::path root() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // bin/<program> inside the bundle
    return error ? std::filesystem::path() : program.parent_path().parent_path();
}

std::filesystem::path resourcesDir() { return root() / "Resources"; }

std::string identifier(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "Info.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or empty file gives nothing; plist_from_memory takes a 32-bit length, so larger
    // files are refused.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return {};
    // XML or binary, as the first bytes say.
    plist_t info = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &info);
    if (!info) return {};
    std::string found;
    if (plist_get_node_type(info) == PLIST_DICT) {
        const plist_t item = plist_dict_get_item(info, "CFBundleIdentifier");
        if (item && plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            // libplist hands back its own copy, kept here and then freed.
            if (text) found = text;
            std::free(text);
        }
    }
    // Frees the whole parsed tree, the item included.
    plist_free(info);
    return found;
}

}  // namespace Bundle
