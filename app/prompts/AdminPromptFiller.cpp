#include "app/prompts/AdminPromptFiller.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/store/Log.h"
#include "app/store/SecretStore.h"
#include "app/store/Store.h"
#include "app/sudo/SudoPrompt.h"

namespace {

constexpr const char* passwordRole = "password text";
constexpr const char* textRole = "text";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::shared_ptr<AdminPromptFiller> AdminPromptFiller::make(Environment environment) {
    return std::shared_ptr<AdminPromptFiller>(new AdminPromptFiller(std::move(environment)));
}

std::shared_ptr<AdminPromptFiller> AdminPromptFiller::make(Verifier& verifier) {
    Environment env;
    env.desktop = platformPromptDesktop();
    env.check = [&verifier](double seconds, Verifier::Cancel cancel, Verifier::EventHandler event) {
        return verifier.check(seconds, {}, std::move(cancel), std::move(event));
    };
    env.loadFaces = [] { return Store::loadFaces(); };
    env.readPassword = [] { return Store::readPassword(); };
    env.setting = [](const std::string& key) { return Store::defaults().boolean(key); };
    env.isLocked = [] { return LockScreenUnlocker::isLocked(); };
    env.showPrompt = [](std::string reason, std::string recognizedTitle, std::string successTitle) {
        SudoPrompt::show(std::move(reason), std::move(recognizedTitle), std::move(successTitle));
    };
    env.promptRecognized = [] { SudoPrompt::recognized(); };
    env.hidePrompt = [](bool success) { SudoPrompt::hide(success); };
    return make(std::move(env));
}

AdminPromptFiller::AdminPromptFiller(Environment environment) : env_(std::move(environment)) {
    if (!env_.sleep) {
        env_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    }
}

AdminPromptFiller::~AdminPromptFiller() = default;

std::string_view AdminPromptFiller::kindName(PopupKind kind) {
    return kind == PopupKind::admin ? "admin popup" : "keychain popup";
}

bool AdminPromptFiller::containsWord(std::string_view text, std::string_view word) {
    if (word.empty()) return true;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < word.size() && asciiLower(text[at + i]) == asciiLower(word[i])) ++i;
        if (i == word.size()) return true;
    }
    return false;
}

void AdminPromptFiller::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<AdminPromptFiller> weak = weak_from_this();
    env_.desktop->watchActivations([weak] {
        Dispatch::main([weak] {
            if (const auto self = weak.lock()) self->activated();
        });
    });
}

void AdminPromptFiller::activated() {
    // Only the system's own agents are let through; everything else that
    // comes to the front is none of the filler's business.
    const std::optional<int> pid = env_.desktop->frontmostProcess();
    if (!pid || !env_.desktop->agentKind(*pid)) return;
    popupOpened(*pid);
}

bool AdminPromptFiller::enabled(const char* key) { return env_.setting(key).value_or(false); }

void AdminPromptFiller::popupOpened(int pid) {
    if (!enabled(adminPromptKey) && !enabled(keychainPromptKey)) return;
    // The lock screen's unlocker owns the camera while the screen is locked.
    if (busy_ || env_.isLocked()) return;
    busy_ = true;
    queue_.async([self = shared_from_this(), pid] {
        self->fill(pid);
        Dispatch::main([self] { self->busy_ = false; });
    });
}

bool AdminPromptFiller::front(int pid) { return env_.desktop->frontmostProcess() == pid; }

void AdminPromptFiller::fill(int pid) {
    env_.sleep(settleSeconds);
    if (!env_.desktop->accessibilityTrusted()) return;
    // No window but a genuine agent's is ever typed into.
    const std::optional<PopupKind> kind = env_.desktop->agentKind(pid);
    if (!kind) return;
    if (!passwordFieldFocused(pid, true)) return;

    const bool asksName = asksForUserName(pid);
    const std::string name(kindName(*kind));
    if (*kind == PopupKind::admin) {
        if (!enabled(adminPromptKey)) return;
    } else {
        // A keyring prompt has no user-name field; one that shows one is
        // something else dressed up.
        if (asksName || !enabled(keychainPromptKey)) return;
        const std::optional<std::string> text = popupText(pid);
        if (!text || !containsWord(*text, "keyring")) return;
        if (containsWord(*text, "Veyra")) {
            log("keychain popup: it asks for Veyra's own password item, left for you");
            return;
        }
    }
    if (enabled(Store::passwordRejectedKey)) return;
    if (env_.loadFaces().all().empty()) return;
    Store::PasswordRead read = env_.readPassword();
    if (!read.password) {
        // Face login leaves the login keyring locked, and Veyra's own item
        // may sit in it: the very prompt that asks to unlock it is then one
        // Veyra cannot answer. Said once, so the user knows why nothing
        // happens; the read itself never asks, so it never stacks a second
        // unlock prompt on this one.
        if (read.status != KeychainStatus::itemNotFound)
            log(name + ": the saved password could not be read (" +
                (read.status ? "Keychain error " + std::to_string(read.status) : std::string("not text")) +
                "), left for you");
        return;
    }
    std::string password = std::move(*read.password);
    wipeSecret(*read.password);

    log(name + ": looking for your face");
    env_.showPrompt(*kind == PopupKind::admin ? "Fill in your password" : "Fill in your keyring password",
                    "Blink to fill in", "Filled in. Now click the button.");
    const auto self = shared_from_this();
    const Verifier::Cancel cancel = [self, pid] { return !self->front(pid); };
    const Verifier::EventHandler event = [self](Verifier::Event e) {
        if (e == Verifier::Event::recognized) self->env_.promptRecognized();
    };
    const bool passed = env_.check(checkSeconds, cancel, event).has_value();

    if (passed && front(pid) && env_.desktop->agentKind(pid) == kind && asksForUserName(pid) == asksName &&
        passwordFieldFocused(pid, true)) {
        const bool ok = type(password, pid);
        wipeSecret(password);
        env_.hidePrompt(ok);
        log(name + ": " + (ok ? "password filled" : "stopped typing, focus moved"));
        return;
    }
    wipeSecret(password);
    log(name + ": not filled. face " + (passed ? "true" : "false"));
    env_.hidePrompt(false);
}

bool AdminPromptFiller::passwordFieldFocused(int pid, bool mustBeEmpty) {
    const std::optional<AccessibleElement> focused = env_.desktop->focusedElement(pid);
    if (!focused || focused->role != passwordRole) return false;
    return !mustBeEmpty || !focused->value || focused->value->empty();
}

bool AdminPromptFiller::asksForUserName(int pid) {
    const std::optional<std::vector<AccessibleElement>> siblings = env_.desktop->focusedSiblings(pid);
    if (!siblings) return false;
    const auto [shortName, fullName] = env_.desktop->userNames();
    for (const AccessibleElement& sibling : *siblings) {
        if (sibling.role != textRole) continue;
        const std::string value = sibling.value.value_or("");
        if (value == shortName || (!fullName.empty() && value == fullName)) return true;
    }
    return false;
}

std::optional<std::string> AdminPromptFiller::popupText(int pid) {
    const std::optional<std::vector<std::string>> texts = env_.desktop->windowTexts(pid, textDepth);
    if (!texts) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < texts->size(); ++i) joined += (i ? "\n" : "") + (*texts)[i];
    return joined;
}

bool AdminPromptFiller::type(const std::string& password, int pid) {
    std::vector<std::string> characters = LockScreenUnlocker::characters(password);
    bool typed = true;
    for (std::size_t i = 0; i < characters.size() && typed; ++i) {
        // Both asked before every character, so a click elsewhere stops the
        // typing before the next key. The front process is asked last: it is
        // the quicker question, so the least time passes between the answer
        // and the key.
        typed = passwordFieldFocused(pid, false) && front(pid) && env_.desktop->typeCharacter(characters[i], pid);
        if (typed) env_.sleep(characterPause);
    }
    for (std::string& character : characters) wipeSecret(character);
    return typed;
}
