#pragma once

#include <QIcon>
#include <filesystem>

// The tray icon: the bundle's MenuBarIcon.png, 24 wide, drawn in the
// desktop's text colour, faded when face unlock is not working; an eye
// drawn here when the picture is missing.
QIcon menuBarIcon(bool on, const std::filesystem::path& resources);
