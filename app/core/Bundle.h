#pragma once

#include <filesystem>

// Where the application's own files are: Veyra.app/bin holds the programs and
// Veyra.app/Resources what they load, so the bundle is found from the path of
// the running program and moves as one piece.
namespace Bundle {

std::filesystem::path root();
std::filesystem::path resourcesDir();

}  // namespace Bundle
