#pragma once

// The settings keys the interface keeps of its own.
namespace UiSettings {
// The last update version for which the window was opened by itself.
inline constexpr const char* shownUpdate = "shownUpdate";
// The places page was confirmed once.
inline constexpr const char* placesChosen = "placesChosen";
// The person was told once that the desktop shows no tray icons.
inline constexpr const char* noTrayShown = "noTrayShown";
}  // namespace UiSettings
