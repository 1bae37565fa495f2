#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/prompts/PromptDesktop.h"
#include "platform/linux/X11FrontApp.h"
#include "platform/linux/lockscreen/XTestKeyboard.h"
#include "platform/linux/prompts/AtspiTree.h"

// The pop-up filler's desktop on X11: the front process from the X server,
// the pop-up's tree from the accessibility bus, keys through XTest into the
// focused window.
class LinuxPromptDesktop : public PromptDesktop {
public:
    // The display named by DISPLAY and the buses the environment names,
    // unless given.
    explicit LinuxPromptDesktop(std::optional<std::string> display = std::nullopt,
                                std::optional<std::string> sessionBus = std::nullopt);
    ~LinuxPromptDesktop() override;

    void watchActivations(std::function<void()> activated) override;
    std::optional<int> frontmostProcess() override;
    std::optional<PopupKind> agentKind(int pid) override;
    bool accessibilityTrusted() override;
    std::optional<AccessibleElement> focusedElement(int pid) override;
    std::optional<std::vector<AccessibleElement>> focusedSiblings(int pid) override;
    std::optional<std::vector<std::string>> windowTexts(int pid, int maxDepth) override;
    std::pair<std::string, std::string> userNames() override;
    bool typeCharacter(const std::string& character, int pid) override;

    // How often the front process is compared with the last one seen, for
    // desktops whose window manager does not say (or that have none).
    static constexpr std::chrono::milliseconds pollInterval{250};

private:
    void watch(std::function<void()> activated);
    std::optional<int> agentHoldingTheKeyboard();
    std::set<int> agentsOnScreen(xcb_connection_t* connection, const xcb_screen_t* screen);
    static std::optional<bool> keyboardFree(xcb_connection_t* connection, xcb_window_t root);
    bool keysGoTo(xcb_connection_t* connection, const xcb_screen_t* screen, int pid);

    std::optional<std::string> display_;
    X11FrontApp front_;
    XTestKeyboard keyboard_;
    AtspiTree tree_;
    std::mutex mutex_;  // guards grabDisplay_
    XcbDisplay grabDisplay_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};
