#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/Dispatch.h"
#include "app/restart/RestartUnlock.h"
#include "app/restart/SessionEvents.h"

// Keeps the restart helper armed while the owner sits at the unlocked
// console and everything unlock after a restart needs is in place, and
// disarmed otherwise: decides on every session and power event and every
// 2 s, sends "arm" (with the saved password) or "disarm" on a queue of its
// own, and retries failures with a growing delay. Decisions and fields live
// on the main queue.
class RestartArming {
public:
    using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

    // What arming reads and asks of the system; the application's comes from
    // the platform, tests give fakes.
    struct Environment {
        std::function<RestartUnlock::Status()> status;
        // One request to the helper: arm (true) or disarm; blocks. True when
        // the helper said yes.
        std::function<bool(bool enable)> sendRequest;
        std::function<bool()> loginStepArmed;
        std::function<bool()> unlockedOnConsole;
        std::function<bool()> faceCheckPending;
        std::function<bool()> openAtLogin;
        std::function<bool()> lockScreenEnabled;
        // May be empty: then only the timer drives the checks.
        std::shared_ptr<SessionEvents> events;
        // Runs `work` on the main queue after `delay`; Dispatch::afterOnMain
        // when empty.
        Schedule afterOnMain;
        // Writes one line to the application's log; log() when empty.
        std::function<void(const std::string&)> log;
    };

    explicit RestartArming(Environment environment);
    ~RestartArming();
    RestartArming(const RestartArming&) = delete;
    RestartArming& operator=(const RestartArming&) = delete;

    // The application's instance, on this platform's environment. Main queue.
    static RestartArming& shared();
    // The owner's session is the active one at the console and its screen is
    // not locked. Any thread; false where the system cannot say.
    static bool unlockedOnConsole();
    // The same, with nothing where no session manager answers.
    static std::optional<bool> unlockedOnConsoleIfKnown();
    // The platform's default request: "arm" with the saved password (false at
    // once when none is saved), or "disarm".
    static bool sendRequest(bool enable);

    // Watches the session and power events, starts the timer and checks once.
    // Main queue, once.
    void start();
    // Decides whether the helper should be armed, and sends the change.
    void check();
    void set(bool enable);
    // Forgets the failures and what was last sent, and checks at once, so a
    // change the user just made is tried without waiting for the back-off.
    void retryNow();

    // The helper confirmed the last "arm".
    bool armed() const { return armed_; }
    // Called with the new value whenever `armed` changes. Main queue.
    void observe(std::function<void(bool armed)> changed);

    // Read by tests: what was last requested, and the failures in a row.
    std::optional<bool> sent() const { return sent_; }
    int failures() const { return failures_; }
    // Every request sent so far has had its answer applied.
    bool idle() const { return answeredID_ == requestID_; }

    static constexpr std::chrono::milliseconds checkInterval{2000};
    // The wait before a failed request may be sent again, by failures in a
    // row so far; every later failure waits the last.
    static constexpr std::array<std::chrono::seconds, 4> backOff{std::chrono::seconds(0), std::chrono::seconds(10),
                                                                 std::chrono::seconds(60), std::chrono::seconds(300)};

private:
    void tick();
    void setArmed(bool armed);
    void answered(long request, bool enable, bool ok);
    void schedule(std::chrono::milliseconds delay, std::function<void()> work);

    Environment env_;
    bool armed_ = false;
    std::optional<bool> sent_;
    long requestID_ = 0;
    long answeredID_ = 0;
    int failures_ = 0;
    RestartUnlock::Status lastStatus_;
    bool poweringOff_ = false;
    bool started_ = false;
    bool stockStepSeen_ = false;
    // The arming queue's alone.
    std::string lastLog_;
    std::vector<std::function<void(bool)>> observers_;
    // Work handed to the main queue and the timers holds this weakly, so it
    // does nothing once arming is gone.
    std::shared_ptr<RestartArming*> self_ = std::make_shared<RestartArming*>(this);
    // Last, so that it is drained first, while everything its work reaches
    // still exists.
    DispatchQueue queue_{"veyra.restart-arming"};
};
