#pragma once

#include <filesystem>
#include <string>

// Where the application's own files are: Veyra.app/bin holds the programs and
// Veyra.app/Resources what they load, so the bundle is found from the path of
// the running program and moves as one piece. Veyra.app/Info.plist says which
// application the bundle is, whatever folder it sits in.
namespace Bundle {

std::filesystem::path root();
std::filesystem::path resourcesDir();

// CFBundleIdentifier from `bundle`'s Info.plist; empty when the bundle has
// none, or no readable Info.plist.
std::string identifier(const std::filesystem::path& bundle = root());

}  // namespace Bundle
