#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/prompts/PromptDesktop.h"

// A desktop held in memory: one front process, the agents among the
// processes, and one pop-up's focused field, its neighbours and its texts.
// Typing goes into the focused field when it is a password field, so a
// pop-up filled once reads as no longer empty.
class FakePromptDesktop : public PromptDesktop {
public:
    std::mutex mutex;
    std::optional<int> front;
    std::map<int, PopupKind> agents;
    bool trusted = true;
    std::optional<AccessibleElement> focused;
    std::optional<std::vector<AccessibleElement>> siblings;
    std::optional<std::vector<std::string>> texts;
    std::pair<std::string, std::string> names{"alice", "Alice Liddell"};
    std::vector<std::string> typed;
    int maxDepthAsked = 0;
    // Called after each character typed, with the number typed so far.
    std::function<void(std::size_t)> afterType;
    std::function<void()> activated;

    void watchActivations(std::function<void()> callback) override {
        std::lock_guard lock(mutex);
        activated = std::move(callback);
    }
    std::optional<int> frontmostProcess() override {
        std::lock_guard lock(mutex);
        return front;
    }
    std::optional<PopupKind> agentKind(int pid) override {
        std::lock_guard lock(mutex);
        const auto found = agents.find(pid);
        if (found == agents.end()) return std::nullopt;
        return found->second;
    }
    bool accessibilityTrusted() override {
        std::lock_guard lock(mutex);
        return trusted;
    }
    std::optional<AccessibleElement> focusedElement(int pid) override {
        std::lock_guard lock(mutex);
        if (!agents.count(pid)) return std::nullopt;
        return focused;
    }
    std::optional<std::vector<AccessibleElement>> focusedSiblings(int pid) override {
        std::lock_guard lock(mutex);
        if (!agents.count(pid)) return std::nullopt;
        return siblings;
    }
    std::optional<std::vector<std::string>> windowTexts(int pid, int maxDepth) override {
        std::lock_guard lock(mutex);
        maxDepthAsked = maxDepth;
        if (!agents.count(pid)) return std::nullopt;
        return texts;
    }
    std::pair<std::string, std::string> userNames() override {
        std::lock_guard lock(mutex);
        return names;
    }
    bool typeCharacter(const std::string& character, int) override {
        std::function<void(std::size_t)> after;
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex);
            typed.push_back(character);
            if (focused && focused->role == "password text") focused->value = focused->value.value_or("") + character;
            after = afterType;
            count = typed.size();
        }
        if (after) after(count);
        return true;
    }
};
