#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Veyra started with the desktop session: an XDG autostart entry that runs
// the bundle's program with the marker that tells it how it was started.
class LoginItem {
public:
    // The argument the autostart entry passes, so that a start at login is
    // quiet and says so in the log.
    static constexpr const char* marker = "--started-at-login";

    // `entry`: the autostart file; `program`: what it runs.
    LoginItem(std::filesystem::path entry, std::filesystem::path program);
    // ~/.config/autostart/dev.veyra.app.desktop running this bundle's veyra.
    static LoginItem forThisUser();

    // Enabled when the entry exists and is not hidden.
    bool enabled() const;
    // Writes or removes the entry; the failure in the system's words.
    std::optional<std::string> setEnabled(bool on) const;

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};
