#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/Clock.h"

// What the desktop says about Veyra's chance to read other programs'
// windows and type into them, read afresh at every look.
struct AccessibilityFacts {
    // The session is a Wayland one: other programs' windows are out of
    // reach of X11 typing even where XWayland answers.
    bool wayland = false;
    // Key events can be injected (XTest on the display, or uinput).
    bool keysInjectable = false;
    // An accessibility bus can be started in this session (its launcher is
    // running or can be started on demand).
    bool busInstalled = false;
    // Whether the session's accessibility bus is switched on; nothing when
    // it did not answer (starting up, or hanging).
    std::optional<bool> busEnabled;
    bool operator==(const AccessibilityFacts&) const = default;
};

// The desktop behind the guide. Calls are bounded in time: the guide asks
// ten times a second from the main thread.
class AccessibilitySystem {
public:
    virtual ~AccessibilitySystem() = default;
    virtual AccessibilityFacts facts() = 0;
    // Switches the session's accessibility bus on; true when it took it.
    virtual bool turnOnBus() = 0;
};

// This platform's desktop; defined by the platform backend.
std::shared_ptr<AccessibilitySystem> platformAccessibilitySystem();

// The setup flow's guide to the one thing that keeps Veyra from typing
// into password prompts here. It checks ten times a second, goes away as
// soon as Veyra is trusted, and goes away by itself when it never finds
// anything to explain.
class AccessibilityGuide {
public:
    static constexpr double interval = 0.1;
    // How long the guide waits for something to explain.
    static constexpr double patience = 10.0;

    // What the user must do; `trusted` when nothing.
    enum class Step { trusted, turnOnBus, installBus, needX11, noKeys };
    // The step for what the desktop says; nothing when it cannot tell yet
    // (the accessibility bus did not answer).
    static std::optional<Step> stepFor(const AccessibilityFacts& facts);

    // The words a step shows: a first line, a quieter second line, and the
    // button's title where the step has a button (only turning the bus on:
    // everything else needs the user outside Veyra).
    struct Texts {
        std::string title;
        std::string detail;
        std::string button;
        std::string buttonTip;
    };
    static Texts textsFor(Step step);

    // What the window shows now: whether the guide is up at all, and the
    // step it explains (nothing while it waits, the panel then kept out of
    // sight).
    struct View {
        bool open = false;
        std::optional<Step> step;
        bool operator==(const View&) const = default;
    };

    AccessibilityGuide(AccessibilitySystem& system, const Clock& clock);

    // Starts over: the guide opens and waits for something to explain.
    void show();
    void hide();
    // One look at the desktop, every `interval` while open.
    View update();
    // The panel's button: switches the bus on. When that fails the guide
    // stays, so the user can try again.
    bool turnOn();

    View view() const { return view_; }
    bool isOpen() const { return view_.open; }

private:
    AccessibilitySystem& system_;
    const Clock& clock_;
    double started_ = Clock::distantPast;
    bool sawStep_ = false;
    View view_;
};
