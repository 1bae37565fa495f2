#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/lockscreen/LockScreenDesktop.h"
#include "platform/linux/lockscreen/LogindSession.h"
#include "platform/linux/lockscreen/ScreenSaverService.h"
#include "platform/linux/lockscreen/X11Screen.h"
#include "platform/linux/lockscreen/XTestKeyboard.h"

// The lock screen of a Linux desktop on X11. The lock flag comes from
// logind's LockedHint, else from the session bus's screen saver, and in
// either case also from the X11 lockers that tell neither (i3lock,
// xsecurelock, slock, xscreensaver): a locker window on the display is a
// lock screen whatever the services say, since such a locker started
// without xss-lock never sets the hint. Keys go in through XTest.
class LinuxLockScreenDesktop : public LockScreenDesktop {
public:
    // Where each service is; unset means the environment's.
    struct Places {
        std::optional<std::string> systemBus;
        std::optional<std::string> sessionBus;
        std::optional<std::string> display;
    };
    explicit LinuxLockScreenDesktop(Places places = {});
    ~LinuxLockScreenDesktop() override;
    LinuxLockScreenDesktop(const LinuxLockScreenDesktop&) = delete;
    LinuxLockScreenDesktop& operator=(const LinuxLockScreenDesktop&) = delete;

    std::optional<bool> locked() override;
    std::string lockSource() override;
    std::optional<std::string> unsupportedLocker() override;

    void watchLock(std::function<void()> hint) override;
    void watchWake(std::function<void()> woke) override;

    bool displayAsleep() override;
    bool screenSaverRunning() override;

    std::uint32_t keepDisplayOn(const std::string& name) override;
    void release(std::uint32_t assertion) override;
    void declareUserActivity(const std::string& name) override;

    bool canType() override;
    void pressShift() override;
    void typeCharacter(std::string_view character) override;
    void pressReturn() override;
    void endTyping() override;

private:
    struct Watch;
    struct Hold {
        int inhibitor = -1;
        std::optional<std::uint32_t> screenSaverCookie;
        bool dpms = false;
    };
    void startWatching();
    void hint();
    void woke();

    Places places_;
    LogindSession logind_;
    ScreenSaverService screenSaver_;
    X11Screen screen_;
    XTestKeyboard keyboard_;

    std::mutex mutex_;
    std::string source_ = "none";
    std::map<std::uint32_t, Hold> holds_;
    std::uint32_t nextHold_ = 1;
    std::function<void()> hint_, woke_;
    std::optional<std::string> unsupported_;
    std::chrono::steady_clock::time_point unsupportedRead_{};

    std::unique_ptr<Watch> watch_;
};
