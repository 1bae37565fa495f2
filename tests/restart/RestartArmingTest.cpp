// Restart arming on a fake system: which requests it sends on which events,
// the back-off after failures, the login-step watch and its log lines. The
// timer and the back-off run on a clock the test moves; the requests go
// through the real arming queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/restart/RestartArming.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Status = RestartUnlock::Status;

// Timers that fire only when the test moves time on, in the order they come
// due (and, at the same moment, in the order they were set).
class Timers {
public:
    void add(milliseconds delay, std::function<void()> work) { pending_.push_back({now_ + delay, next_++, work}); }

    // Moves to `now + by`, running each timer as it comes due and letting
    // `settle` finish what it started before the next.
    void advance(milliseconds by, const std::function<void()>& settle) {
        const milliseconds until = now_ + by;
        for (;;) {
            const auto first = std::min_element(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (first == pending_.end() || first->due > until) break;
            const Entry entry = *first;
            pending_.erase(first);
            now_ = entry.due;
            entry.work();
            settle();
        }
        now_ = until;
    }
    milliseconds now() const { return now_; }

private:
    struct Entry {
        milliseconds due;
        long order;
        std::function<void()> work;
    };
    std::vector<Entry> pending_;
    milliseconds now_{0};
    long next_ = 0;
};

class FakeEvents : public SessionEvents {
public:
    void watch(Handlers handlers) override { handlers_ = std::move(handlers); }
    Handlers handlers_;
};

// The system arming sees, and the requests it sent with the time they were
// sent at.
struct FakeSystem {
    std::atomic<Status> status{Status::on};
    std::atomic<bool> onConsole{true}, faceCheckPending{false}, openAtLogin{true}, lockScreenEnabled{true},
        loginStepArmed{true};
    // The helper's answer to every request while set.
    std::atomic<bool> helperSaysOK{true};

    struct Request {
        bool enable;
        milliseconds at;
    };
    std::mutex mutex;
    std::vector<Request> requests;
    std::vector<std::string> logLines;
    int loginStepReads = 0;
};

class RestartArmingTest : public ::testing::Test {
protected:
    RestartArming::Environment environment() {
        RestartArming::Environment env;
        env.status = [this] { return system.status.load(); };
        env.sendRequest = [this](bool enable) {
            std::lock_guard guard(system.mutex);
            system.requests.push_back({enable, timers.now()});
            return system.helperSaysOK.load();
        };
        env.loginStepArmed = [this] {
            ++system.loginStepReads;
            return system.loginStepArmed.load();
        };
        env.unlockedOnConsole = [this] { return system.onConsole.load(); };
        env.faceCheckPending = [this] { return system.faceCheckPending.load(); };
        env.openAtLogin = [this] { return system.openAtLogin.load(); };
        env.lockScreenEnabled = [this] { return system.lockScreenEnabled.load(); };
        env.events = events;
        env.afterOnMain = [this](milliseconds delay, std::function<void()> work) { timers.add(delay, work); };
        env.log = [this](const std::string& line) {
            std::lock_guard guard(system.mutex);
            system.logLines.push_back(line);
        };
        return env;
    }

    // Lets every request sent so far be answered and its answer applied.
    void settle() {
        ASSERT_TRUE(Dispatch::runMain([this] { return arming->idle(); }, 10s)) << "arming never heard back";
        // Events are handed to the main queue; run what they queued.
        Dispatch::runMain([] { return false; }, 0ms);
    }
    void start() {
        arming = std::make_unique<RestartArming>(environment());
        arming->start();
        settle();
    }
    void advance(milliseconds by) {
        timers.advance(by, [this] { settle(); });
    }
    // An event from the session, as the platform delivers it (off the main
    // queue), and what it led to.
    void deliver(const std::function<void()>& event) {
        event();
        Dispatch::runMain([] { return false; }, 50ms);
        settle();
    }
    std::vector<bool> sent() {
        std::lock_guard guard(system.mutex);
        std::vector<bool> kinds;
        for (const auto& request : system.requests) kinds.push_back(request.enable);
        return kinds;
    }
    std::vector<milliseconds> sentAt() {
        std::lock_guard guard(system.mutex);
        std::vector<milliseconds> times;
        for (const auto& request : system.requests) times.push_back(request.at);
        return times;
    }
    std::vector<std::string> logLines() {
        std::lock_guard guard(system.mutex);
        return system.logLines;
    }

    FakeSystem system;
    Timers timers;
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
    std::unique_ptr<RestartArming> arming;
};

TEST_F(RestartArmingTest, ArmsOnlyWhenEveryConditionHolds) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> change;
        std::vector<bool> sent;
        bool armed;
    };
    const std::vector<Case> cases = {
        {"everything in place", [](FakeSystem&) {}, {true}, true},
        {"installed for another build", [](FakeSystem& s) { s.status = Status::outdated; }, {false}, false},
        {"not installed: nothing to tell", [](FakeSystem& s) { s.status = Status::off; }, {}, false},
        {"screen locked or not at the console", [](FakeSystem& s) { s.onConsole = false; }, {false}, false},
        {"a face check is owed", [](FakeSystem& s) { s.faceCheckPending = true; }, {false}, false},
        {"not opened at login", [](FakeSystem& s) { s.openAtLogin = false; }, {false}, false},
        {"lock screen unlock off", [](FakeSystem& s) { s.lockScreenEnabled = false; }, {false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.requests.clear();
        c.change(system);
        start();
        // Nothing changes, so the timer sends nothing more.
        advance(10s);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(arming->armed(), c.armed);
        arming.reset();
        system.status = Status::on;
        system.onConsole = system.openAtLogin = system.lockScreenEnabled = true;
        system.faceCheckPending = false;
    }
}

TEST_F(RestartArmingTest, LockingDisarmsOnceAndUnlockingArmsAgain) {
    start();
    EXPECT_TRUE(arming->armed());
    system.onConsole = false;
    deliver([&] { events->handlers_.lockChanged(); });
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(arming->armed());
    advance(20s);
    EXPECT_EQ(sent(), (std::vector<bool>{true, false})) << "disarm is sent once, not on every check";
    system.onConsole = true;
    deliver([&] { events->handlers_.lockChanged(); });
    EXPECT_EQ(sent(), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(arming->armed());
}

TEST_F(RestartArmingTest, TheTimerAloneNoticesAChange) {
    start();
    system.onConsole = false;
    advance(1900ms);
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
    advance(100ms);
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
}

TEST_F(RestartArmingTest, APowerOffKeepsTheArmingUntilItIsCalledOff) {
    start();
    deliver([&] { events->handlers_.prepareForShutdown(true); });
    // The session ends and the machine goes down: nothing is disarmed.
    system.onConsole = false;
    deliver([&] { events->handlers_.activeChanged(); });
    deliver([&] { events->handlers_.prepareForSleep(true); });
    advance(10s);
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
    EXPECT_TRUE(arming->armed());
    // Called off: the session decides again at once.
    deliver([&] { events->handlers_.prepareForShutdown(false); });
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
}

TEST_F(RestartArmingTest, SleepDisarmsAndWakingDecidesAgain) {
    start();
    deliver([&] { events->handlers_.prepareForSleep(true); });
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(arming->armed());
    deliver([&] { events->handlers_.prepareForSleep(false); });
    EXPECT_EQ(sent(), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(arming->armed());
}

TEST_F(RestartArmingTest, FailuresWaitLongerEachTimeAndASuccessStartsAfresh) {
    system.helperSaysOK = false;
    start();
    advance(1000s);
    // The gap before each new try: the back-off of the failures so far, then
    // up to one check of the 2-second timer.
    const std::vector<milliseconds> waits = {0s, 10s, 60s, 300s, 300s};
    const std::vector<milliseconds> at = sentAt();
    ASSERT_GE(at.size(), waits.size() + 1);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE("gap " + std::to_string(i + 1));
        EXPECT_GE(at[i + 1] - at[i], waits[i]);
        EXPECT_LE(at[i + 1] - at[i], waits[i] + RestartArming::checkInterval);
    }
    EXPECT_FALSE(arming->armed());

    // Let the next try pass: the count goes back to nothing, so the next
    // failure is tried again at the next check.
    system.helperSaysOK = true;
    advance(302s);
    EXPECT_TRUE(arming->armed());
    EXPECT_EQ(arming->failures(), 0);
    system.helperSaysOK = false;
    const std::size_t before = sentAt().size();
    arming->retryNow();
    settle();
    // retryNow re-sent "arm" and it failed; the next try comes within a check.
    advance(2s);
    ASSERT_EQ(sentAt().size(), before + 2);
}

TEST_F(RestartArmingTest, AnAnswerOvertakenByANewerRequestIsIgnored) {
    std::binary_semaphore release(0);
    std::atomic<bool> holding{true};
    std::vector<bool> armedSeen;
    auto env = environment();
    const auto send = env.sendRequest;
    env.sendRequest = [&](bool enable) {
        const bool ok = send(enable);
        // The first "arm" answers only after the disarm was decided.
        if (enable && holding.exchange(false)) release.acquire();
        return ok;
    };
    arming = std::make_unique<RestartArming>(env);
    arming->observe([&](bool armed) { armedSeen.push_back(armed); });
    arming->start();
    system.onConsole = false;
    arming->check();
    release.release();
    settle();
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(armedSeen.empty()) << "the late yes to arm never showed as armed";
    EXPECT_FALSE(arming->armed());
}

TEST_F(RestartArmingTest, ALoginStepPutBackTwiceInARowIsArmedAgain) {
    struct Case {
        const char* name;
        std::vector<bool> stepArmedAtChecks;
        std::vector<bool> sent;
    };
    const std::vector<Case> cases = {
        {"found once, then armed again", {false, true, true}, {true}},
        {"found at two checks apart", {false, true, false, true}, {true}},
        {"found at two checks in a row", {false, false}, {true, true}},
        {"found all along: armed again every second check", {false, false, false, false}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.requests.clear();
        system.loginStepArmed = true;
        start();
        for (const bool armed : c.stepArmedAtChecks) {
            system.loginStepArmed = armed;
            advance(RestartArming::checkInterval);
        }
        EXPECT_EQ(sent(), c.sent);
        arming.reset();
    }
}

TEST_F(RestartArmingTest, TheLoginStepIsOnlyAskedAboutWhileArmed) {
    system.onConsole = false;
    start();
    advance(10s);
    EXPECT_EQ(system.loginStepReads, 0) << "reading the right runs a program; disarmed there is nothing to watch";
}

TEST_F(RestartArmingTest, AnInstallationChangeSendsAgain) {
    start();
    // Updated: this build is no longer the trusted one.
    system.status = Status::outdated;
    advance(RestartArming::checkInterval);
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
    // Set up again for this build.
    system.status = Status::on;
    advance(RestartArming::checkInterval);
    EXPECT_EQ(sent(), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(arming->armed());
    // Removed: armed no more, and there is no helper to tell.
    system.status = Status::off;
    advance(RestartArming::checkInterval);
    EXPECT_FALSE(arming->armed());
    EXPECT_EQ(sent(), (std::vector<bool>{true, false, true}));
}

TEST_F(RestartArmingTest, EachLogLineIsWrittenOnceInARow) {
    system.helperSaysOK = false;
    start();
    advance(100s);
    system.helperSaysOK = true;
    advance(300s);
    system.onConsole = false;
    advance(RestartArming::checkInterval);
    // The queue writes its line after handing the answer back.
    Dispatch::runMain([this] { return logLines().size() >= 3; }, 10s);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"restart unlock: armed FAILED", "restart unlock: armed",
                                                    "restart unlock: disarmed"}));
}

TEST_F(RestartArmingTest, NothingRunsOnceArmingIsGone) {
    start();
    arming.reset();
    system.onConsole = false;
    events->handlers_.lockChanged();
    timers.advance(10s, [] {});
    Dispatch::runMain([] { return false; }, 50ms);
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
}

}  // namespace
