#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/prompts/AccessibilityGuide.h"

class BusConnection;

// The session's accessibility as the guide sees it: the session's kind from
// its environment, XTest (or uinput) for typing, and the accessibility
// bus's launcher (org.a11y.Bus) on the session bus, whose org.a11y.Status
// IsEnabled says whether programs expose their windows' trees.
class AccessibilityTrust : public AccessibilitySystem {
public:
    // The session bus at `sessionAddress`, or as the environment names it.
    // Every call waits at most `timeoutMs`.
    explicit AccessibilityTrust(std::optional<std::string> sessionAddress = std::nullopt, int timeoutMs = 200);
    ~AccessibilityTrust() override;
    AccessibilityTrust(const AccessibilityTrust&) = delete;
    AccessibilityTrust& operator=(const AccessibilityTrust&) = delete;

    AccessibilityFacts facts() override;
    bool turnOnBus() override;

    // A Wayland session by the variables a login sets: its type, or a
    // Wayland display with no X display beside it.
    static bool waylandSession(const char* sessionType, const char* waylandDisplay, const char* display);
    // Whether the accessibility bus's launcher runs or can be started.
    bool busInstalled();
    // IsEnabled; false while the launcher is not running (it starts off
    // unless told otherwise), nothing when it did not answer.
    std::optional<bool> busEnabled();

private:
    bool busRunning(bool* answered);
    bool busActivatable();

    std::unique_ptr<BusConnection> session_;
    int timeoutMs_;
};
