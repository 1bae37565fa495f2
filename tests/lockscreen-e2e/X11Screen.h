#pragma once

#include <filesystem>
#include <string>

// What the tests look at on the X display, kept apart from the tests
// themselves: Xlib's macros clash with GoogleTest's names.
namespace X11Screen {

// A mapped top-level window whose class or instance name is `name`.
bool showsWindowOfClass(const std::string& display, const std::string& name);
// The whole screen as it is now, as a PNG file; false when it cannot be
// taken or written.
bool screenshot(const std::string& display, const std::filesystem::path& file);

}  // namespace X11Screen
