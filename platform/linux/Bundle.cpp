#include "app/core/Bundle.h"

#include <system_error>

namespace Bundle {

std::filesystem::path root() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // bin/<program> inside the bundle
    return error ? std::filesystem::path() : program.parent_path().parent_path();
}

std::filesystem::path resourcesDir() { return root() / "Resources"; }

}  // namespace Bundle
