#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/lockscreen/Indicator.h"
#include "app/lockscreen/LockScreenDesktop.h"

// A desktop whose lock screen the test controls, and a badge that records
// what it was asked to show.

// What the lock screen saw: every key, in order.
class FakeDesktop : public LockScreenDesktop {
public:
    std::atomic<bool> isLocked{true};
    std::atomic<bool> asleep{false};
    std::atomic<bool> typing{true};
    // What happens at Return: the lock screen takes the password, or not.
    std::atomic<bool> acceptsPassword{true};
    // The lock screen goes away after this many characters (-1: never).
    std::atomic<int> vanishAfter{-1};
    // A screen saver without a password: gone at the first key.
    std::atomic<bool> vanishAtShift{false};

    std::optional<bool> locked() override { return isLocked.load(); }
    std::string lockSource() override { return "i3lock"; }
    std::optional<std::string> unsupportedLocker() override {
        std::lock_guard guard(mutex);
        return unsupported;
    }
    void watchLock(std::function<void()> hint) override {
        std::lock_guard guard(mutex);
        lockHint = std::move(hint);
    }
    void watchWake(std::function<void()> woke) override {
        std::lock_guard guard(mutex);
        wake = std::move(woke);
    }
    bool displayAsleep() override { return asleep; }
    bool screenSaverRunning() override { return false; }
    std::uint32_t keepDisplayOn(const std::string& name) override {
        std::lock_guard guard(mutex);
        held.push_back(name);
        return 7;
    }
    void release(std::uint32_t id) override {
        std::lock_guard guard(mutex);
        released.push_back(id);
    }
    void declareUserActivity(const std::string&) override { ++activity; }
    bool canType() override { return typing; }
    void pressShift() override {
        key("<shift>");
        if (vanishAtShift) isLocked = false;
    }
    void typeCharacter(std::string_view character) override {
        key(std::string(character));
        if (vanishAfter >= 0 && ++typedCharacters >= vanishAfter) isLocked = false;
    }
    void endTyping() override { ++typingEnded; }
    void pressReturn() override {
        key("<return>");
        if (acceptsPassword) isLocked = false;
    }

    std::vector<std::string> keys() {
        std::lock_guard guard(mutex);
        return pressed;
    }

    std::mutex mutex;
    std::optional<std::string> unsupported;
    std::function<void()> lockHint, wake;
    std::vector<std::string> held;
    std::vector<std::uint32_t> released;
    std::atomic<int> activity{0};
    std::atomic<int> typedCharacters{0};
    std::atomic<int> typingEnded{0};

private:
    void key(std::string name) {
        std::lock_guard guard(mutex);
        pressed.push_back(std::move(name));
    }
    std::vector<std::string> pressed;
};

class FakeIndicator : public Indicator {
public:
    void show(IndicatorState state) override {
        std::lock_guard guard(mutex);
        calls.push_back(std::to_string(static_cast<int>(state)));
    }
    void hide() override {
        std::lock_guard guard(mutex);
        calls.push_back("hide");
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::vector<std::string> calls;
};
