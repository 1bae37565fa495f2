/*
 * Runs face checks on a private queue while the session is locked and, on a match, types the saved
 * password into the lock screen one character at a time, then waits to see the lock go. start
 * feeds desktop hints, wake events and a self-rearming main-queue poll into checkLock, which calls
 * schedule on a lock and unlocked on an unlock. Each schedule or unlock bumps generation_, so any
 * older run, cancel test or loop sees at its next current() call that it is stale. Each run keeps
 * a Run record shared with the verifier's callbacks under its own mutex, while lock_ guards
 * generation_ and running_. Every exit from run passes through its end step, which wipes the
 * password copy, releases any display hold and hides the badge.
 */
#include "app/lockscreen/LockScreenUnlocker.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/core/NotificationCenter.h"
#include "app/core/Utf8.h"
#include "app/face/Camera.h"
#include "app/restart/RestartUnlock.h"
#include "app/store/Log.h"
#include "app/store/SecretStore.h"
#include "app/store/Store.h"

namespace {

// One connection to the desktop for the whole process; it is asked from any
// thread and never destroyed, since queues kept alive at exit still ask it.
std::shared_ptr<LockScreenDesktop> sharedDesktop() {
    // A function-local static is initialised once even when several threads call first, so every
    // caller gets the same desktop.
    static auto* desktop = new std::shared_ptr<LockScreenDesktop>(platformLockScreenDesktop());
    return *desktop;
}

const char* text(bool value) { return value ? "true" : "false"; }

// Display-on for the check owed after a restart is declared again at most
// this often: enough to keep a display awake, not a flood of events.
constexpr double activityEvery = 2.0;
// A display asleep longer than this ends the check: the camera stays off
// while nobody can see the badge.
constexpr double asleepGrace = 10.0;
// After Return the lock flag is polled up to 80 × 0.05 s = 4 s; type also uses pollSleep, waiting
// 5 polls (0.25 s) or 20 polls (1 s) after Shift.
constexpr int unlockPolls = 80;
constexpr double pollSleep = 0.05;
// Pause after each character: a 12-character password adds 0.12 s.
constexpr double characterPause = 0.01;

// Code points that never stand alone: combining marks, variation selectors,
// skin-tone modifiers and the joiner's partner.
bool extends(std::uint32_t c) {
    // characters glues a code point matching here onto the previous piece; 0xFFFD, used for bad
    // bytes, matches none of these ranges.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF) || c == 0x200D;
}

}  // namespace

// What one run shares with the check's cancel test and event handler, which
// the verifier calls on its own threads.
struct LockScreenUnlocker::Run {
    long generation = 0;
    // Clock reading at the run's start; marks and the seconds posted on a face unlock are measured
    // from it.
    double start = 0;
    std::mutex mutex;
    // Timing lines added from the verifier's threads, joined into one log line once typing is
    // done.
    std::vector<std::string> marks;
    // When the display was first seen asleep in the current stretch; cleared whenever it is awake
    // or held on.
    std::optional<double> asleepSince;
    // 0 means no hold, matching keepDisplayOn's 0 when nothing could be held.
    std::uint32_t displayAssertion = 0;
    // Starts in the distant past so the first keepDisplayOnForRestart declares activity at once.
    double lastActivity = Clock::distantPast;
};

// The constructor is private, so make_shared cannot reach it; the object must be owned by a
// shared_ptr because start and schedule call weak_from_this and shared_from_this.
std::shared_ptr<LockScreenUnlocker> LockScreenUnlocker::make(Environment environment) {
    return std::shared_ptr<LockScreenUnlocker>(new LockScreenUnlocker(std::move(environment)));
}

std::shared_ptr<LockScreenUnlocker> LockScreenUnlocker::make(Verifier& verifier, std::shared_ptr<Indicator> indicator) {
    Environment env;
    env.desktop = sharedDesktop();
    env.indicator = std::move(indicator);
    env.check = [&verifier](double seconds, Verifier::Cancel cancel, Verifier::EventHandler event) {
        return verifier.check(seconds, {}, std::move(cancel), std::move(event));
    };
    env.takeRecentView = [&verifier] { return verifier.takeRecentView(); };
    env.learn = [](const Embedding& embedding) { Verifier::learn(embedding); };
    env.confirm = [](const Embedding& embedding) { Verifier::confirm(embedding); };
    env.loadFaces = [] { return Store::loadFaces(); };
    env.readPassword = [] { return Store::readPassword(); };
    env.lockScreenEnabled = [] { return Store::lockScreenEnabled(); };
    env.passwordRejected = [] { return Store::passwordRejected(); };
    // A failed save is only logged; the caller goes on as if it had been stored.
    env.rejectPassword = [] {
        if (const auto error = Store::defaults().setBoolean(Store::passwordRejectedKey, true))
            log("cannot save the setting " + std::string(Store::passwordRejectedKey) + ": " + error->description());
    };
    env.cameraStatus = [] { return Camera::authorizationStatus(); };
    env.faceCheckPending = [] { return RestartUnlock::faceCheckPending(); };
    env.sendToHelper = [](const std::string& text) { return RestartUnlock::send(text); };
    env.post = [](const std::string& name, std::any object) {
        NotificationCenter::shared().post(name, std::move(object));
    };
    return make(std::move(env));
}

// Tests may pass their own sleep; otherwise it blocks the calling thread for real.
LockScreenUnlocker::LockScreenUnlocker(Environment environment) : env_(std::move(environment)) {
    if (!env_.sleep) {
        env_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    }
}

LockScreenUnlocker::~LockScreenUnlocker() {
    // A run still going ends at its next test.
    std::lock_guard guard(lock_);
    ++generation_;
}

// Asks the process-wide desktop rather than an instance's, so it works without an unlocker; an
// unknown state reads as unlocked.
bool LockScreenUnlocker::isLocked() { return sharedDesktop()->locked().value_or(false); }

bool LockScreenUnlocker::locked() const { return env_.desktop->locked().value_or(false); }

// generation_ is bumped on the main queue and read on the run queue and verifier threads, hence
// the lock.
bool LockScreenUnlocker::current(long generation) {
    std::lock_guard guard(lock_);
    return generation == generation_;
}

void LockScreenUnlocker::start() {
    // wasLocked_ is seeded here so a session already locked at startup is not seen as a change by
    // checkLock; schedule is called directly for that case instead.
    if (started_) return;
    started_ = true;
    wasLocked_ = locked();
    std::weak_ptr<LockScreenUnlocker> weak = weak_from_this();

    // Signals from the desktop are hints; the poll below guarantees a change
    // is seen within a quarter of a second even when none arrives.
    env_.desktop->watchLock([weak] {
        // Hints come on any thread; wasLocked_ is main-queue only, so the check hops there.
        Dispatch::main([weak] {
            if (const auto self = weak.lock()) self->checkLock();
        });
    });
    // Each tick re-arms the next; the chain stops once the unlocker is gone and the weak pointer
    // fails to lock.
    struct Poll {
        static void next(std::weak_ptr<LockScreenUnlocker> weak) {
            Dispatch::afterOnMain(pollInterval, [weak] {
                const auto self = weak.lock();
                if (!self) return;
                self->checkLock();
                next(weak);
            });
        }
    };
    Poll::next(weak);

    // Started behind the lock screen (after a restart, say): scan at once.
    if (wasLocked_) schedule();

    env_.desktop->watchWake([weak] {
        Dispatch::main([weak] {
            const auto self = weak.lock();
            if (!self) return;
            bool running = false;
            {
                std::lock_guard guard(self->lock_);
                running = self->running_;
            }
            // Only when no run is going: schedule would bump the generation and end the check
            // already in progress.
            if (!running) self->schedule();
        });
    });
}

void LockScreenUnlocker::checkLock() {
    const bool now = locked();
    // Only transitions act: if a hint and the next poll both read locked, only the first schedules
    // a run.
    if (now == wasLocked_) return;
    wasLocked_ = now;
    if (now)
        schedule();
    else
        unlocked();
}

void LockScreenUnlocker::schedule() {
    long g = 0;
    {
        std::lock_guard guard(lock_);
        // The new generation is taken before queueing, so a run already queued or running fails
        // current() and ends; the queued work holds a strong reference until it runs.
        g = ++generation_;
    }
    queue_.async([self = shared_from_this(), g] { self->run(g); });
}

void LockScreenUnlocker::unlocked() {
    {
        std::lock_guard guard(lock_);
        ++generation_;
    }
    env_.indicator->hide();
    if (!env_.lockScreenEnabled()) return;
    // The password is read only to learn whether it is readable and is wiped at once; an
    // unreadable or rejected password posts the setup notification.
    Store::PasswordRead read = env_.readPassword();
    const bool readable = read.password.has_value();
    if (read.password) wipeSecret(*read.password);
    if (!readable || env_.passwordRejected()) {
        log("posted " + std::string(Notifications::veyraNeedsSetup));
        env_.post(Notifications::veyraNeedsSetup, {});
    }
}

void LockScreenUnlocker::keepDisplayOnForRestart(Run& run) {
    std::lock_guard guard(run.mutex);
    if (run.displayAssertion == 0) {
        run.displayAssertion = env_.desktop->keepDisplayOn(assertionName);
        log("lock screen: keeping the display on for the face check after a restart");
    }
    const double now = env_.clock->now();
    // Activity is declared at most every 2 s: calls at 0.0, 0.5 and 2.1 s declare at 0.0 and 2.1.
    if (now - run.lastActivity >= activityEvery) {
        run.lastActivity = now;
        env_.desktop->declareUserActivity(assertionName);
    }
    // Time asleep while held on must not count toward the grace once the hold ends.
    run.asleepSince.reset();
}

void LockScreenUnlocker::releaseDisplay(Run& run) {
    std::lock_guard guard(run.mutex);
    // Does nothing when no hold is taken, so the loop and the cancel test can call it on every
    // pass.
    if (run.displayAssertion != 0) env_.desktop->release(run.displayAssertion);
    run.displayAssertion = 0;
}

// True once the display has been asleep for longer than the grace period.
bool LockScreenUnlocker::displayIdle(Run& run) {
    const bool asleep = env_.desktop->displayAsleep();
    std::lock_guard guard(run.mutex);
    if (!asleep) {
        run.asleepSince.reset();
        return false;
    }
    const double now = env_.clock->now();
    if (!run.asleepSince) run.asleepSince = now;
    // Example: asleep first seen at 100 s; at 105 s this gives false, at 110.5 s true. Any awake
    // reading restarts the count.
    return now - *run.asleepSince > asleepGrace;
}

void LockScreenUnlocker::run(long g) {
    // The lock may be gone, or a newer schedule made, by the time the queue reaches this run.
    if (!current(g) || !locked()) return;
    {
        std::lock_guard guard(lock_);
        running_ = true;
    }
    auto state = std::make_shared<Run>();
    state->generation = g;
    state->start = env_.clock->now();

    const auto mark = [this, state](const std::string& name) {
        char line[160];
        // snprintf truncates to the 160-byte buffer; a line reads like "face 1.23 s".
        std::snprintf(line, sizeof line, "%s %.2f s", name.c_str(), env_.clock->now() - state->start);
        std::lock_guard guard(state->mutex);
        state->marks.emplace_back(line);
    };

    {
        const bool enabled = env_.lockScreenEnabled();
        Store::PasswordRead read = env_.readPassword();
        if (read.password) wipeSecret(*read.password);
        const bool rejected = env_.passwordRejected();
        const std::size_t faces = env_.loadFaces().all().size();
        log(std::string("lock screen: locked. enabled ") + text(enabled) + ", password " +
            std::string(caseName(Store::passwordState(read.status))) + ", rejected " + text(rejected) + ", faces " +
            std::to_string(faces) + ", accessibility " + text(env_.desktop->canType()) + ", camera " +
            std::to_string(static_cast<int>(env_.cameraStatus())) + ", locker " + env_.desktop->lockSource());
    }

    std::optional<Embedding> matched;
    std::string password;
    // Captures by reference; every return below goes through it so no exit leaves a password copy,
    // a display hold or the badge behind.
    const auto end = [&] {
        wipeSecret(password);
        releaseDisplay(*state);
        {
            std::lock_guard guard(lock_);
            running_ = false;
        }
        env_.indicator->hide();
    };

    if (const std::optional<std::string> unsupported = env_.desktop->unsupportedLocker()) {
        log("lock screen: " + *unsupported +
            " is not supported: it shows its password field where Veyra cannot type. Use i3lock, xsecurelock, "
            "slock, xscreensaver or your desktop's own lock screen.");
        return end();
    }
    if (!current(g)) return end();

    // The verifier calls this on its own threads; true stops the check. While a restart check is
    // owed the display is held and sleep never cancels; otherwise the check stops after the
    // display has slept past the grace.
    const Verifier::Cancel cancel = [this, state, g] {
        if (!current(g) || !locked()) return true;
        if (env_.faceCheckPending()) {
            keepDisplayOnForRestart(*state);
            return false;
        }
        releaseDisplay(*state);
        return displayIdle(*state);
    };
    const Verifier::EventHandler event = [this, mark](Verifier::Event e) {
        switch (e) {
            case Verifier::Event::firstFrame:
                mark("first frame");
                break;
            case Verifier::Event::firstFace:
                mark("face");
                break;
            case Verifier::Event::recognized:
                mark("recognized");
                env_.indicator->show(IndicatorState::recognized);
                break;
            case Verifier::Event::lost:
                env_.indicator->show(IndicatorState::scanning);
                break;
            case Verifier::Event::blinked:
                mark("blink");
                env_.indicator->show(IndicatorState::success);
                break;
            case Verifier::Event::someoneElse:
                if (env_.faceCheckPending()) {
                    log("lock screen: someone else after a restart, asking the helper to shut down");
                    // Off the camera's queue: the helper may take its time to answer.
                    Dispatch::global([send = env_.sendToHelper] { send("shutdown\n"); });
                }
                break;
        }
    };

    for (;;) {
        // Each pass rereads every condition, so disabling the feature, a rejection or removing the
        // last face ends the run at the next pass.
        if (!locked() || !env_.lockScreenEnabled() || env_.passwordRejected()) return end();
        if (env_.loadFaces().all().empty()) return end();

        bool idle = false;
        if (env_.faceCheckPending()) {
            keepDisplayOnForRestart(*state);
        } else {
            releaseDisplay(*state);
            idle = displayIdle(*state);
        }
        if (idle) {
            env_.indicator->hide();
            // Sleeps 0.5 s with the camera off, then tests again.
            env_.sleep(0.5);
        } else {
            Store::PasswordRead read = env_.readPassword();
            if (!read.password) {
                log("lock screen: no readable password in Keychain");
                return end();
            }
            wipeSecret(password);
            // A fresh copy each pass; the previous one is wiped first.
            password = std::move(*read.password);
            wipeSecret(*read.password);

            env_.indicator->show(IndicatorState::scanning);
            matched = env_.check(checkSeconds, cancel, event);
            // A match counts only if this run is still current and the session still locked;
            // otherwise it is dropped and the password wiped.
            if (matched && current(g) && locked()) break;
            matched.reset();
            wipeSecret(password);

            log(std::string("lock screen: scan ended. locked ") + text(locked()) + ", display asleep " +
                text(env_.desktop->displayAsleep()) + ", new lock event " + text(!current(g)));
            if (!locked()) {
                // Unlocked by hand while the face was in view: remember it,
                // so the owner is recognised next time.
                if (std::optional<Embedding> view = env_.takeRecentView())
                    Dispatch::global([confirm = env_.confirm, view = std::move(*view)] { confirm(view); });
            }
        }
        // A newer lock or unlock ends this run.
        if (!current(g)) return end();
    }

    if (!env_.desktop->canType()) {
        log("lock screen: cannot type the password, Accessibility is off for Veyra");
        env_.indicator->show(IndicatorState::failed);
        // The failed badge stays 2 s before end hides it.
        env_.sleep(2.0);
        return end();
    }
    const bool typed = type(password);
    if (!typed) {
        // Keys may already have gone out, so the keyboard is still put back.
        env_.desktop->endTyping();
        log("lock screen: the Mac unlocked without a password (screen saver), nothing typed");
        env_.indicator->hide();
        return end();
    }
    wipeSecret(password);
    mark("typed");
    // Waits at most 4 s, ending early once the lock goes.
    for (int poll = 0; poll < unlockPolls; ++poll) {
        if (!locked()) break;
        env_.sleep(pollSleep);
    }
    mark("unlocked");
    // Every key has been read by now: the lock screen went, or had 4 s.
    env_.desktop->endTyping();
    {
        std::string joined;
        std::lock_guard guard(state->mutex);
        for (const std::string& m : state->marks) joined += (joined.empty() ? "" : ", ") + m;
        log("lock screen: face verified. " + joined);
    }

    if (locked()) {
        // Still locked after typing: the rejection is recorded, and later passes end at the loop's
        // passwordRejected test while it reads true.
        env_.rejectPassword();
        log("lock screen: the Mac did not unlock after typing the password. Lock screen unlock is paused.");
        env_.indicator->show(IndicatorState::failed);
        env_.sleep(2.0);
    } else {
        // matched holds a value here because the loop only breaks with a match; learning runs off
        // the run queue.
        Dispatch::global([learn = env_.learn, embedding = std::move(*matched)] { learn(embedding); });
        const double seconds = env_.clock->now() - state->start;
        log("posted " + std::string(Notifications::veyraUnlockedByFace));
        env_.post(Notifications::veyraUnlockedByFace, seconds);
    }
    end();
}

bool LockScreenUnlocker::type(const std::string& password) {
    LockScreenDesktop& desktop = *env_.desktop;
    // A sleeping display or a screen saver takes longer to bring the
    // password field up.
    const int polls = desktop.displayAsleep() || desktop.screenSaverRunning() ? 20 : 5;
    desktop.pressShift();
    for (int i = 0; i < polls; ++i) {
        env_.sleep(pollSleep);
        if (desktop.locked() != true) return false;
    }
    // The flag is read before every character: a lock screen that went away
    // must not leave the rest of the password in whatever is under it.
    std::vector<std::string> each = characters(password);
    bool stillLocked = true;
    for (const std::string& character : each) {
        stillLocked = locked();
        if (!stillLocked) break;
        desktop.typeCharacter(character);
        env_.sleep(characterPause);
    }
    // Each piece is wiped whether or not every character was typed.
    for (std::string& character : each) wipeSecret(character);
    if (!stillLocked) return false;
    // Read once more so Return is never pressed into a screen that just unlocked.
    if (!locked()) return false;
    desktop.pressReturn();
    return true;
}

// Example: a, U+0301, b gives two pieces, a with its accent and b. A code point after U+200D joins
// the previous piece through joined; the first code point always starts a piece, even a combining
// one.
std::vector<std::string> LockScreenUnlocker::characters(std::string_view password) {
    std::vector<std::string> out;
    std::size_t at = 0;
    bool joined = false;
    while (at < password.size()) {
        const std::size_t from = at;
        // A byte that is not part of well-formed UTF-8 counts on its own.
        const std::optional<CodePoint> point = decodeUtf8(password, at);
        // A bad byte advances by one and takes 0xFFFD, which neither extends nor joins, so it
        // stands alone.
        const std::uint32_t code = point ? point->value : 0xFFFD;
        at += point ? point->length : 1;
        if (out.empty() || !(extends(code) || joined))
            out.emplace_back(password.substr(from, at - from));
        else
            out.back().append(password.substr(from, at - from));
        joined = code == 0x200D;
    }
    return out;
}
