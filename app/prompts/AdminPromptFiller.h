#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/face/Verifier.h"
#include "app/prompts/PromptDesktop.h"
#include "app/store/Faces.h"
#include "app/store/Password.h"

// Fills the system's own administrator and keyring password pop-ups after a
// face check: once the owner blinks, the saved login password is typed into
// the pop-up's empty password field, one character at a time and only while
// that field keeps the focus. The button is never pressed; the user does.
class AdminPromptFiller : public std::enable_shared_from_this<AdminPromptFiller> {
public:
    // Everything the filler works with; `make(verifier)` gives the
    // application's own, tests give fakes.
    struct Environment {
        std::shared_ptr<PromptDesktop> desktop;
        std::function<std::optional<Embedding>(double seconds, Verifier::Cancel, Verifier::EventHandler)> check;
        std::function<Faces()> loadFaces;
        std::function<Store::PasswordRead()> readPassword;
        // A Boolean setting, read afresh at each use; nothing when unset.
        std::function<std::optional<bool>(const std::string& key)> setting;
        std::function<bool()> isLocked;
        // The floating prompt (SudoPrompt in the application).
        std::function<void(std::string reason, std::string recognizedTitle, std::string successTitle)> showPrompt;
        std::function<void()> promptRecognized;
        std::function<void(bool success)> hidePrompt;
        std::function<void(double seconds)> sleep;
    };

    // The application's filler: checks through `verifier`, which must
    // outlive it.
    static std::shared_ptr<AdminPromptFiller> make(Verifier& verifier);
    static std::shared_ptr<AdminPromptFiller> make(Environment environment);
    ~AdminPromptFiller();
    AdminPromptFiller(const AdminPromptFiller&) = delete;
    AdminPromptFiller& operator=(const AdminPromptFiller&) = delete;

    // Begins watching for pop-ups. Main queue, once.
    void start();
    // A window came to the front. Main queue.
    void activated();
    // True while a fill runs. Main queue.
    bool busy() const { return busy_; }

    static constexpr const char* adminPromptKey = "adminPromptEnabled";
    static constexpr const char* keychainPromptKey = "keychainPromptEnabled";
    static constexpr double settleSeconds = 0.5;
    static constexpr double checkSeconds = 10.0;
    static constexpr double characterPause = 0.01;
    // How deep below the window the pop-up's texts are read. Toolkits here
    // nest a dialog's labels in more boxes than one level per group.
    static constexpr int textDepth = 12;

    // The log's name of a kind: "admin popup", "keychain popup".
    static std::string_view kindName(PopupKind kind);
    // Whether `text` holds `word`, ignoring the case of ASCII letters; bytes
    // that are not UTF-8 never match a letter.
    static bool containsWord(std::string_view text, std::string_view word);

private:
    explicit AdminPromptFiller(Environment environment);

    void popupOpened(int pid);
    void fill(int pid);
    bool passwordFieldFocused(int pid, bool mustBeEmpty);
    bool asksForUserName(int pid);
    std::optional<std::string> popupText(int pid);
    bool type(const std::string& password, int pid);
    bool front(int pid);
    bool enabled(const char* key);

    Environment env_;
    DispatchQueue queue_{"veyra.adminprompt"};
    // Main queue only.
    bool busy_ = false;
    bool started_ = false;
};
