/*
 * Manages the user's XDG autostart file. forThisUser fixes where the file lives and which program
 * it runs, enabled reads it back, and setEnabled creates or deletes it. Only the two paths are
 * kept, so each call reads or writes the file again.
 */
#include "app/core/LoginItem.h"

#include <fstream>
#include <sstream>

#include "app/core/Bundle.h"
#include "app/store/FileSystem.h"
#include "app/store/Store.h"
#include "app/store/WholeFile.h"

LoginItem::LoginItem(std::filesystem::path entry, std::filesystem::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

LoginItem LoginItem::forThisUser() {
    return LoginItem(Store::home() / ".config/autostart/dev.veyra.app.desktop", Bundle::root() / "bin/veyra");
}

// A missing or unreadable entry counts as off. Lines are matched exactly, so a key written with
// spaces around = is not taken as hiding the entry.
bool LoginItem::enabled() const {
    const std::optional<std::string> text = readWholeFile(entry_);
    if (!text) return false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

std::optional<std::string> LoginItem::setEnabled(bool on) const {
    if (!on) {
        std::error_code error;
        // Removing an entry that does not exist reports no error, so turning it off twice
        // succeeds.
        std::filesystem::remove(entry_, error);
        if (error) return entry_.string() + ": " + error.message();
        return std::nullopt;
    }
    // Desktop entries quote arguments with double quotes and escape \ " ` $.
    std::string quoted = "\"";
    // For example, the path /opt/a"b becomes "/opt/a\"b".
    for (char c : program_.string()) {
        if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=Veyra\nComment=Unlock with your face\nExec=" + quoted + " " + marker +
        "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    std::error_code error;
    std::filesystem::create_directories(entry_.parent_path(), error);
    if (error) return entry_.parent_path().string() + ": " + error.message();
    if (const std::optional<VeyraError> failed = FileSystem::replacePrivateFile(entry_, entry))
        return failed->description();
    return std::nullopt;
}
