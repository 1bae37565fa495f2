#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The two kinds of password pop-up Veyra fills: an administrator's
// authorisation and the keyring's unlock prompt.
enum class PopupKind { admin, keychain };

// One element of a pop-up's accessibility tree, as much of it as the filler
// reads. Roles use the accessibility bus's names ("password text", "text",
// "label").
struct AccessibleElement {
    std::string role;
    // The element's text; nothing when it holds none (not a text element, or
    // the tree would not say).
    std::optional<std::string> value;
    bool operator==(const AccessibleElement&) const = default;
};

// What the pop-up filler asks of the desktop. Reads of the accessibility
// tree and typing happen on the filler's queue only; the front process may
// be asked from any thread, several times a second during a check.
class PromptDesktop {
public:
    virtual ~PromptDesktop() = default;

    // Calls `activated` (from any thread) whenever another window may have
    // come to the front. A hint only: the filler reads the front process
    // itself.
    virtual void watchActivations(std::function<void()> activated) = 0;
    // The process whose window has the keyboard focus; nothing when no
    // window has it or the desktop cannot say.
    virtual std::optional<int> frontmostProcess() = 0;
    // The kind of pop-up the process shows when it is one of the system's
    // own password agents; nothing for every other process.
    virtual std::optional<PopupKind> agentKind(int pid) = 0;
    // Whether Veyra may read other programs' windows and type into them.
    virtual bool accessibilityTrusted() = 0;

    // The element with the keyboard focus in the process's focused window.
    virtual std::optional<AccessibleElement> focusedElement(int pid) = 0;
    // The children of that element's parent, the element itself included.
    virtual std::optional<std::vector<AccessibleElement>> focusedSiblings(int pid) = 0;
    // The process's focused window: the texts of its labels, in visiting
    // order, read down to `maxDepth` below the window, after its title.
    virtual std::optional<std::vector<std::string>> windowTexts(int pid, int maxDepth) = 0;

    // The current user's short name and full name (the latter may be empty).
    virtual std::pair<std::string, std::string> userNames() = 0;

    // Types one user-perceived character, each key only while the keys
    // still reach process `pid`; false when it could not, or they would
    // have gone elsewhere.
    virtual bool typeCharacter(const std::string& character, int pid) = 0;
};

// This platform's desktop; defined by the platform backend.
std::shared_ptr<PromptDesktop> platformPromptDesktop();
