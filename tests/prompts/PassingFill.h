#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/prompts/AdminPromptFiller.h"
#include "app/store/Store.h"

// The filler's surroundings where nothing stands in its way: a face check
// that passes at once (after `onCheck`), an enrolled face, both settings on,
// nothing rejected, the screen unlocked, `password` saved, and no prompt on
// the screen. Callers replace what their case needs.
inline AdminPromptFiller::Environment passingFill(std::shared_ptr<PromptDesktop> desktop, std::string password,
                                                  std::function<void()> onCheck) {
    AdminPromptFiller::Environment env;
    env.desktop = std::move(desktop);
    env.check = [onCheck = std::move(onCheck)](double, Verifier::Cancel,
                                               Verifier::EventHandler) -> std::optional<Embedding> {
        onCheck();
        return Embedding{1.0f};
    };
    env.loadFaces = [] {
        Faces faces;
        faces.replacePrimary({Embedding{1.0f}});
        return faces;
    };
    env.readPassword = [password = std::move(password)] {
        Store::PasswordRead read;
        read.status = 0;
        read.password = password;
        return read;
    };
    env.setting = [](const std::string& key) { return std::optional(key != "passwordRejected"); };
    env.isLocked = [] { return false; };
    env.showPrompt = [](std::string, std::string, std::string) {};
    env.promptRecognized = [] {};
    env.hidePrompt = [](bool) {};
    return env;
}
