/*
 * Finds the shared face photos in a "faces" folder beside the project's source folder and lists
 * people and photos in name order. Missing folders give empty results rather than exceptions.
 */
#include "tests/support/SharedFaces.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace SharedFaces {

std::filesystem::path dir() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::path(VEYRA_SOURCE_DIR).parent_path() / "shared" / "faces";
    // The folder counts only when it has a "people" subfolder; otherwise the empty path means
    // absent.
    return std::filesystem::is_directory(path / "people", error) ? path : std::filesystem::path();
}

std::vector<std::filesystem::path> photosOf(const std::string& person) {
    std::vector<std::filesystem::path> photos;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir() / "people" / person, error))
        photos.push_back(entry.path());
    // Directory order is unspecified, so sorting gives a stable name order.
    std::sort(photos.begin(), photos.end());
    return photos;
}

std::vector<std::string> people() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir() / "people", error))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool underCI() {
    const char* ci = std::getenv("CI");
    // Only exactly "true" counts; "1" does not.
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace SharedFaces
