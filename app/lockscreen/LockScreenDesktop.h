#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What the lock-screen unlocker asks of the desktop it runs on: the lock
// flag and its hints, the display's sleep, keeping the display on, and
// keys typed into the lock screen. The application's comes from the
// platform; tests give fakes.
class LockScreenDesktop {
public:
    virtual ~LockScreenDesktop() = default;

    // True while a lock screen is up, from the first source that answers;
    // nothing when none can say. Called from any thread several times a
    // second, so it answers quickly and never prompts.
    virtual std::optional<bool> locked() = 0;
    // The source that answered the latest `locked`, for the log: "logind",
    // "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", "i3lock",
    // "xsecurelock", "slock", "xscreensaver", or "none".
    virtual std::string lockSource() = 0;
    // A locker that is up and that Veyra cannot type into (light-locker
    // switches to the greeter on another terminal): its name.
    virtual std::optional<std::string> unsupportedLocker() = 0;

    // `hint` is called, on any thread, whenever the lock state may have
    // changed (logind's Lock and Unlock, a LockedHint change, ActiveChanged).
    // Hints only: the flag is always read again.
    virtual void watchLock(std::function<void()> hint) = 0;
    // `woke` is called, on any thread, when the machine or the display woke.
    virtual void watchWake(std::function<void()> woke) = 0;

    // The main display is powered down (DPMS standby, suspend or off);
    // unknown counts as awake.
    virtual bool displayAsleep() = 0;
    // A screen saver is showing (it may need a key press to go away).
    virtual bool screenSaverRunning() = 0;

    // Keeps the display from sleeping while held; `name` says why. An
    // identifier for release, 0 when nothing could hold it.
    virtual std::uint32_t keepDisplayOn(const std::string& name) = 0;
    virtual void release(std::uint32_t assertion) = 0;
    // Counts as the user touching the keyboard: wakes a blanked display and
    // restarts the idle time.
    virtual void declareUserActivity(const std::string& name) = 0;

    // Keys can be injected into the display.
    virtual bool canType() = 0;
    // Left Shift, down and up: wakes the display and raises the password
    // field without typing anything.
    virtual void pressShift() = 0;
    // One user-perceived character (UTF-8), pressed and released as its own
    // Unicode keysym, whatever the keyboard layout.
    virtual void typeCharacter(std::string_view character) = 0;
    virtual void pressReturn() = 0;
    // Puts the keyboard back as it was before the typing. Called once the
    // lock screen has read every key: it went away, or the wait for it
    // ended. Until then the keys typed may still be waiting to be read.
    virtual void endTyping() = 0;
};

// This platform's desktop; defined by the platform backend.
std::unique_ptr<LockScreenDesktop> platformLockScreenDesktop();
