// The unlocker's rules on a desktop and a face check of the test's own: what
// is typed and when, what stops it, and what it tells the rest of the
// application.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/core/Dispatch.h"
#include "app/core/NotificationCenter.h"
#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "tests/store/TempHome.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeLockScreenDesktop.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPassword = "Pässwörd-€1";

// A face check that plays a script of events and then gives its verdict, or
// waits for the cancel test when the script says so.
struct Script {
    std::vector<Verifier::Event> events;
    bool passes = true;
    // Waits (polling the cancel test like the verifier does) until cancelled.
    bool waitForCancel = false;
    // Called once the events were played, before the verdict.
    std::function<void()> during;
};

// Fixture for the unlocker. Each test builds an Environment whose callbacks record into the
// atomics and mutex-guarded vectors below, starts the unlocker on the main dispatch queue, then
// pumps that queue until the recorded state shows the outcome. TempHome gives each test a home of
// its own, so the log file starts empty.
class Unlocker : public TempHome {
public:
    // The log folder must exist before the unlocker logs or logText opens the file. The fakes are
    // made fresh for each test, so flags that one test sets on the desktop never reach the next.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TempHome::SetUp());
        fs::create_directories(Store::logURL().parent_path());
        desktop = std::make_shared<FakeDesktop>();
        indicator = std::make_shared<FakeIndicator>();
    }
    // The order matters. Stopping the run first keeps callbacks from touching the fixture.
    // Draining the log queue next lets pending writes finish before TempHome removes the folder.
    void TearDown() override {
        stopUnlocker();
        logQueue().sync([] {});
        TempHome::TearDown();
    }

    // Every callback captures `this` and may run on the unlocker's own threads. For that reason,
    // shared fields are either atomics or read and written under `mutex`.
    LockScreenUnlocker::Environment environment() {
        LockScreenUnlocker::Environment env;
        env.desktop = desktop;
        env.indicator = indicator;
        // Tracks how many checks overlap, records the seconds asked for, takes the next script,
        // and plays it only if the run was not already cancelled.
        env.check = [this](double seconds, Verifier::Cancel cancel, Verifier::EventHandler event) {
            const int running = ++checksRunning;
            // `running` counts this check as well. The peak kept here is what
            // LockingAndUnlockingQuicklyLeavesOneRun reads to show that two checks never
            // overlapped.
            maxChecksRunning = std::max(maxChecksRunning.load(), running);
            ++checks;
            lastSeconds = seconds;
            Script script;
            {
                std::lock_guard guard(mutex);
                // With no scripts at all, the default waits for cancel and gives no verdict. The
                // last script is never removed, so it repeats for every later check: with scripts
                // {A, B}, the checks play A, then B, B, B and so on.
                script = scripts.empty() ? Script{{}, false, true, {}} : scripts.front();
                if (scripts.size() > 1) scripts.erase(scripts.begin());
            }
            std::optional<Embedding> result;
            if (!cancel()) {
                for (const Verifier::Event e : script.events) event(e);
                if (script.during) script.during();
                if (script.waitForCancel) {
                    // The 20 s cap bounds a check whose cancel never comes, so a failing test ends
                    // instead of hanging TearDown.
                    const auto limit = std::chrono::steady_clock::now() + 20s;
                    while (!cancel() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
                } else if (script.passes) {
                    // A pass returns {1, 0}, the same vector that loadFaces enrolls when
                    // `enrolled` is set.
                    result = Embedding{1.0f, 0.0f};
                }
            }
            // This is reached on every path, including a cancel before any event, so checksRunning
            // == 0 means no thread is inside this lambda.
            --checksRunning;
            return result;
        };
        env.takeRecentView = [this]() -> std::optional<Embedding> {
            std::lock_guard guard(mutex);
            return recentView;
        };
        env.learn = [this](const Embedding&) { ++learned; };
        env.confirm = [this](const Embedding&) { ++confirmed; };
        env.loadFaces = [this] {
            Faces faces;
            if (enrolled) faces.replacePrimary({Embedding{1.0f, 0.0f}});
            return faces;
        };
        env.readPassword = [this] {
            Store::PasswordRead read;
            std::lock_guard guard(mutex);
            // The status is 0 only while `password` holds a value. After password.reset() there is
            // a non-zero status and no password, which the RunsEndQuietly case expects to log as
            // no readable password.
            read.status = password ? 0 : -25300;
            read.password = password;
            return read;
        };
        env.lockScreenEnabled = [this] { return enabled.load(); };
        env.passwordRejected = [this] { return rejected.load(); };
        // rejectPassword sets the same flag that passwordRejected reads. A refusal during one run
        // is therefore seen by the next lock and by the setup decision on an unlock by hand.
        env.rejectPassword = [this] { rejected = true; };
        env.cameraStatus = [] { return CameraAuthorization::authorized; };
        // restartCheck is what makes the unlocker treat the check as the one after a restart.
        env.faceCheckPending = [this] { return restartCheck.load(); };
        // Always reports the text as delivered; `sent` keeps each text for the shutdown
        // assertions.
        env.sendToHelper = [this](const std::string& text) {
            std::lock_guard guard(mutex);
            sent.push_back(text);
            return true;
        };
        env.post = [this](const std::string& name, std::any object) {
            std::lock_guard guard(mutex);
            posted.push_back(name);
            // Only a double payload is kept. Any other payload leaves postedSeconds at -1.
            if (const double* seconds = std::any_cast<double>(&object)) postedSeconds = *seconds;
        };
        // The unlocker reads time only from this fake clock. Only env.sleep and explicit advance
        // calls in the tests move it.
        env.clock = &clock;
        // Each sleep advances the fake clock by the full amount at once but yields only 1 ms of
        // real time. Waits of seconds inside the unlocker thus finish quickly while other threads
        // still get to run.
        env.sleep = [this](double seconds) {
            clock.advance(seconds);
            std::this_thread::sleep_for(1ms);
        };
        return env;
    }

    // A run still going holds the unlocker and calls back into this
    // fixture: it must have ended before the fixture goes.
    void stopUnlocker() {
        // Unlocking the fake ends any scan. Dropping the fixture's reference leaves the runs as
        // the only owners, so gone.expired() means every run has let go of the unlocker.
        desktop->isLocked = false;
        std::weak_ptr<LockScreenUnlocker> gone = unlocker;
        unlocker.reset();
        EXPECT_TRUE(Dispatch::runMain([&] { return gone.expired() && checksRunning == 0; }, 30s))
            << "a run outlived its case";
    }

    // make only builds the unlocker. start is posted to the main queue and the queue is then
    // pumped, giving start the chance to run before the test goes on.
    void startUnlocker() {
        unlocker = LockScreenUnlocker::make(environment());
        Dispatch::main([this] { unlocker->start(); });
        Dispatch::runMain([] { return true; }, 1s);
    }

    // Runs the main queue (the poll, the hints) until `done` or 20 s.
    bool until(const std::function<bool()>& done) { return Dispatch::runMain(done, 20s); }

    // Drains the log queue first, so every line queued so far is in the file. It returns the whole
    // file, so tests with several runs slice it by a size taken earlier.
    std::string logText() {
        logQueue().sync([] {});
        std::ifstream in(Store::logURL());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Searches the whole log, so a matching line from an earlier run in the same test also counts.
    bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }
    // Returns a copy taken under the lock, because posts and sends arrive on the unlocker's
    // threads.
    std::vector<std::string> postedNames() {
        std::lock_guard guard(mutex);
        return posted;
    }
    std::vector<std::string> sentTexts() {
        std::lock_guard guard(mutex);
        return sent;
    }
    // Replacing the list also resets which script check repeats.
    void setScripts(std::vector<Script> s) {
        std::lock_guard guard(mutex);
        scripts = std::move(s);
    }

    FakeClock clock;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<FakeIndicator> indicator;
    std::shared_ptr<LockScreenUnlocker> unlocker;

    std::mutex mutex;
    std::vector<Script> scripts;
    // Starts set, so the unlocker has something to type. Tests reset it to take the
    // missing-password path.
    std::optional<std::string> password = kPassword;
    std::optional<Embedding> recentView;
    // The defaults describe the ready case: a face enrolled, unlocking on, no refusal, and no
    // restart check pending.
    std::atomic<bool> enrolled{true}, enabled{true}, rejected{false}, restartCheck{false};
    std::atomic<int> checks{0}, checksRunning{0}, maxChecksRunning{0}, learned{0}, confirmed{0};
    std::atomic<double> lastSeconds{0};
    std::vector<std::string> posted, sent;
    // Stays -1 until a post carries a double.
    double postedSeconds = -1;
};

// The owner script passes through all four stages and then passes. Because its embedding matches
// the enrolled face, it drives the full unlock path.
const Script kOwner{
    {Verifier::Event::firstFrame, Verifier::Event::firstFace, Verifier::Event::recognized, Verifier::Event::blinked},
    true,
    false,
    {}};

// Builds the exact sequence the fake should record: one Shift, then each character as characters()
// splits the password, then Return. For example, "ab" gives {"<shift>", "a", "b", "<return>"}.
std::vector<std::string> expectedKeys(const std::string& password) {
    std::vector<std::string> keys{"<shift>"};
    for (const std::string& c : LockScreenUnlocker::characters(password)) keys.push_back(c);
    keys.push_back("<return>");
    return keys;
}

TEST_F(Unlocker, StartedBehindTheLockScreenTheOwnersFaceTypesThePasswordAndUnlocks) {
    setScripts({kOwner});
    startUnlocker();
    // The single notification is the sign that the run typed the password and saw the unlock.
    ASSERT_TRUE(until([&] { return !postedNames().empty(); })) << logText();

    EXPECT_EQ(desktop->keys(), expectedKeys(kPassword)) << "Shift, each character, Return";
    EXPECT_EQ(desktop->typingEnded.load(), 1) << "the keyboard is put back once the keys were read";
    EXPECT_EQ(postedNames(), std::vector<std::string>{Notifications::veyraUnlockedByFace});
    EXPECT_GE(postedSeconds, 0.25) << "the seconds since the run began, the typing waits included";
    // A normal check is asked to last 60 seconds.
    EXPECT_EQ(lastSeconds.load(), 60.0);
    EXPECT_TRUE(until([&] { return learned == 1; })) << "the matched face is learned";
    EXPECT_TRUE(
        logged("lock screen: locked. enabled true, password saved, rejected false, faces 1, accessibility "
               "true, camera 3, locker i3lock"))
        << logText();
    EXPECT_TRUE(
        logged("lock screen: face verified. first frame 0.00 s, face 0.00 s, recognized 0.00 s, blink 0.00 s, "
               "typed 0.3"))
        << logText();
    // The indicator history must open with the scanning badge and close with the badge hidden.
    const std::vector<std::string> shown = indicator->seen();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "0") << "scanning first";
    EXPECT_EQ(shown.back(), "hide");
}

TEST_F(Unlocker, PasswordsAreCutIntoTheCharactersAPersonSees) {
    struct Case {
        const char* name;
        std::string password;
        std::vector<std::string> characters;
    };
    // Each undecodable byte stands alone, so no byte of the password is dropped or merged. An
    // empty password yields no characters at all.
    const std::vector<Case> cases = {
        {"plain", "ab1", {"a", "b", "1"}},
        {"precomposed and two- to four-byte letters", "ä€𝄞", {"ä", "€", "𝄞"}},
        {"a letter and its combining accent", "e\xCC\x81x", {"e\xCC\x81", "x"}},
        {"a joined emoji sequence",
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB!",
         {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "!"}},
        {"a broken byte counts alone",
         "a\xFF"
         "b",
         {"a", "\xFF", "b"}},
        {"a cut-off sequence at the end", "a\xE2\x82", {"a", "\xE2", "\x82"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LockScreenUnlocker::characters(c.password), c.characters);
    }
}

TEST_F(Unlocker, ARefusedPasswordPausesUnlockingUntilTheOwnerSetsItUpAgain) {
    // The fake stays locked after Return, which the unlocker takes as a refused password.
    desktop->acceptsPassword = false;
    setScripts({kOwner});
    startUnlocker();
    ASSERT_TRUE(until([&] { return logged("Lock screen unlock is paused."); })) << logText();
    EXPECT_TRUE(rejected);
    EXPECT_EQ(desktop->keys(), expectedKeys(kPassword)) << "typed once";
    EXPECT_TRUE(logged("lock screen: the Mac did not unlock after typing the password. Lock screen unlock is paused."));
    EXPECT_TRUE(until([&] {
        const auto seen = indicator->seen();
        return std::find(seen.begin(), seen.end(), "3") != seen.end();
    })) << "the badge says to enter the password";
    EXPECT_TRUE(postedNames().empty());

    // Unlocked by hand: the setup asks for the password; the next lock scans nothing.
    desktop->isLocked = false;
    ASSERT_TRUE(until([&] { return !postedNames().empty(); }));
    EXPECT_EQ(postedNames(), std::vector<std::string>{Notifications::veyraNeedsSetup});
    // Counting checks before the second lock lets the final comparison see only scans from that
    // lock's run.
    const int before = checks;
    desktop->isLocked = true;
    ASSERT_TRUE(
        until([&] { return logText().find("lock screen: locked.", logText().find("paused")) != std::string::npos; }));
    // Extra real time in which a scan would have started if one were going to.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(checks.load(), before) << "paused: no scan";
}

TEST_F(Unlocker, ALockScreenThatGoesAwayWhileTypingStopsTheTypingAtOnce) {
    // The fake lock screen goes away after three characters. That leaves Shift plus three keys and
    // no Return.
    desktop->vanishAfter = 3;
    setScripts({kOwner});
    startUnlocker();
    ASSERT_TRUE(until([&] { return logged("nothing typed"); })) << logText();
    const std::vector<std::string> keys = desktop->keys();
    ASSERT_EQ(keys.size(), 4u) << "Shift and the three characters before the lock screen went";
    EXPECT_EQ(desktop->typingEnded.load(), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "<return>"), 0);
    EXPECT_TRUE(postedNames().empty());
}

TEST_F(Unlocker, NothingIsTypedWhenTheLockScreenLeavesAtTheWakingShift) {
    desktop->vanishAtShift = true;
    setScripts({kOwner});
    startUnlocker();
    ASSERT_TRUE(until([&] {
        return logged("lock screen: the Mac unlocked without a password (screen saver), nothing typed");
    })) << logText();
    EXPECT_EQ(desktop->keys(), std::vector<std::string>{"<shift>"});
    EXPECT_TRUE(postedNames().empty());
}

TEST_F(Unlocker, UnlockingByHandDuringAScanConfirmsTheFaceInViewAndPostsNothing) {
    recentView = Embedding{0.0f, 1.0f};
    // This script keeps the scan going until the unlock by hand cancels it. recentView is what
    // confirm then receives.
    setScripts({Script{{Verifier::Event::firstFrame, Verifier::Event::firstFace}, false, true, {}}});
    startUnlocker();
    ASSERT_TRUE(until([&] { return checks == 1; }));
    desktop->isLocked = false;
    ASSERT_TRUE(until([&] { return confirmed == 1; })) << logText();
    EXPECT_TRUE(logged("lock screen: scan ended. locked false, display asleep false")) << logText();
    EXPECT_TRUE(desktop->keys().empty());
    EXPECT_TRUE(postedNames().empty());
    EXPECT_TRUE(until([&] { return !indicator->seen().empty() && indicator->seen().back() == "hide"; }));
}

TEST_F(Unlocker, LockingAndUnlockingQuicklyLeavesOneRun) {
    desktop->isLocked = false;
    setScripts({Script{{}, false, true, {}}});
    startUnlocker();
    // The test starts unlocked, so six toggles end unlocked again. Each 300 ms pump lets a run
    // start or end between flips.
    for (int i = 0; i < 6; ++i) {
        desktop->isLocked = !desktop->isLocked;
        Dispatch::runMain([] { return false; }, 300ms);
    }
    desktop->isLocked = true;
    // Once the last lock's check is live, the pump that follows gives any stale run time to start
    // a second check.
    ASSERT_TRUE(until([&] { return checksRunning == 1; }));
    Dispatch::runMain([] { return false; }, 300ms);
    EXPECT_EQ(maxChecksRunning.load(), 1) << "never two checks at once";
    EXPECT_EQ(checksRunning.load(), 1) << "the last lock's run goes on";
    desktop->isLocked = false;
    EXPECT_TRUE(until([&] { return checksRunning == 0; }));
}

TEST_F(Unlocker, AfterARestartTheDisplayStaysOnAndSomeoneElseAsksForOneShutdown) {
    restartCheck = true;
    // The script's `during` advances the clock 30 s while the display is asleep, well past the 10
    // s that ends a normal check.
    desktop->asleep = true;  // would end a normal check after 10 s
    setScripts({Script{
        {Verifier::Event::firstFrame, Verifier::Event::firstFace, Verifier::Event::someoneElse}, false, true, [this] {
            clock.advance(30);
        }}});
    startUnlocker();
    ASSERT_TRUE(until([&] { return !sentTexts().empty(); })) << logText();
    // Extra time that would catch a second shutdown request.
    Dispatch::runMain([] { return false; }, 300ms);
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"shutdown\n"});
    EXPECT_TRUE(logged("lock screen: someone else after a restart, asking the helper to shut down"));
    EXPECT_EQ(checksRunning.load(), 1) << "the display being off does not end this check";
    {
        std::lock_guard guard(desktop->mutex);
        // `held` records each reason passed to keepDisplayOn, so exactly one entry means exactly
        // one hold.
        EXPECT_EQ(desktop->held, std::vector<std::string>{"Veyra face check after a restart"}) << "held once";
    }
    EXPECT_GE(desktop->activity.load(), 1);
    desktop->isLocked = false;
    ASSERT_TRUE(until([&] { return checksRunning == 0; }));
    ASSERT_TRUE(until([&] {
        std::lock_guard guard(desktop->mutex);
        // The run must end with exactly one release, of handle 7.
        return desktop->released == std::vector<std::uint32_t>{7};
    })) << "released when the run ends";
}

TEST_F(Unlocker, ADisplayAsleepForLongerThanTenSecondsEndsTheScanAndKeepsTheCameraOff) {
    setScripts({Script{{}, false, true, {}}});
    startUnlocker();
    ASSERT_TRUE(until([&] { return checksRunning == 1; }));
    desktop->asleep = true;
    // The check sees the display asleep before the clock moves on.
    Dispatch::runMain([] { return false; }, 100ms);
    // 5 s asleep, which is under the 10 s limit.
    clock.advance(5);
    Dispatch::runMain([] { return false; }, 100ms);
    EXPECT_EQ(checksRunning.load(), 1) << "asleep for less than 10 s";
    // Asleep for 5 + 6 = 11 s in all, which is past the limit.
    clock.advance(6);
    ASSERT_TRUE(until([&] { return checksRunning == 0; }));
    Dispatch::runMain([] { return false; }, 200ms);
    EXPECT_EQ(checks.load(), 1) << "no new scan while the display sleeps";
    desktop->asleep = false;
    ASSERT_TRUE(until([&] { return checks == 2; })) << "a scan again once it woke";
}

TEST_F(Unlocker, RunsEndQuietlyWhenSomethingIsMissing) {
    struct Case {
        const char* name;
        std::function<void(Unlocker&)> arrange;
        const char* line;  // what the log says, if anything beyond the first line
    };
    const std::vector<Case> cases = {
        {"lock screen unlock is off", [](Unlocker& t) { t.enabled = false; }, nullptr},
        {"nothing enrolled", [](Unlocker& t) { t.enrolled = false; }, nullptr},
        {"no saved password", [](Unlocker& t) { t.password.reset(); }, "lock screen: no readable password in Keychain"},
        {"a locker Veyra cannot type into", [](Unlocker& t) { t.desktop->unsupported = "light-locker"; },
         "lock screen: light-locker is not supported"},
    };
    // Every case resets all the shared state, applies one missing piece, and starts a fresh locked
    // unlocker. It then reads only the log written since that start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enabled = true;
        enrolled = true;
        password = kPassword;
        desktop->unsupported.reset();
        checks = 0;
        desktop->isLocked = true;
        c.arrange(*this);
        // `from` is the log size before this case, so since() shows only this case's lines.
        const std::size_t from = logText().size();
        setScripts({kOwner});
        startUnlocker();
        const auto since = [&] { return logText().substr(from); };
        ASSERT_TRUE(until([&] { return since().find("lock screen: locked.") != std::string::npos; }));
        // Time for a wrongly started scan to show up in checks.
        Dispatch::runMain([] { return false; }, 200ms);
        if (c.line) {
            EXPECT_NE(since().find(c.line), std::string::npos) << since();
        }
        EXPECT_EQ(checks.load(), 0);
        EXPECT_TRUE(desktop->keys().empty());
        desktop->isLocked = false;
        // Ends this case's run before the next startUnlocker replaces `unlocker`.
        stopUnlocker();
    }
}

TEST_F(Unlocker, WithoutKeysThePasswordIsNotTypedAndTheBadgeSaysSo) {
    desktop->typing = false;
    setScripts({kOwner});
    startUnlocker();
    ASSERT_TRUE(until([&] { return logged("lock screen: cannot type the password, Accessibility is off for Veyra"); }));
    EXPECT_TRUE(desktop->keys().empty());
    EXPECT_TRUE(until([&] {
        const auto seen = indicator->seen();
        return std::find(seen.begin(), seen.end(), "3") != seen.end();
    }));
}

TEST_F(Unlocker, UnlockingByHandAsksForSetupOnlyWhenThePasswordCannotBeUsed) {
    struct Case {
        const char* name;
        bool enabled, hasPassword, rejected, asks;
    };
    // Setup is asked for only while unlocking is on and the password is missing or refused. In the
    // last case, unlocking being off outweighs the refusal.
    const std::vector<Case> cases = {
        {"all is well", true, true, false, false},
        {"no password", true, false, false, true},
        {"refused password", true, true, true, true},
        {"lock screen unlock off", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(mutex);
            posted.clear();
        }
        enabled = c.enabled;
        rejected = c.rejected;
        if (c.hasPassword)
            password = kPassword;
        else
            password.reset();
        desktop->isLocked = false;
        // With no enrolled face no check runs, so only the lock and unlock events can lead to a
        // post.
        enrolled = false;  // no scans, only the lock events
        // Started by hand rather than with startUnlocker, so the 100 ms pump runs while the screen
        // is still unlocked.
        unlocker = LockScreenUnlocker::make(environment());
        Dispatch::main([this] { unlocker->start(); });
        Dispatch::runMain([] { return false; }, 100ms);
        desktop->isLocked = true;
        Dispatch::runMain([] { return false; }, 400ms);
        desktop->isLocked = false;
        Dispatch::runMain([] { return false; }, 400ms);
        EXPECT_EQ(postedNames(),
                  c.asks ? std::vector<std::string>{Notifications::veyraNeedsSetup} : std::vector<std::string>{});
        stopUnlocker();
    }
}

TEST_F(Unlocker, WakingTheDisplayStartsARunWhenNoneIsGoing) {
    enrolled = false;
    startUnlocker();
    ASSERT_TRUE(until([&] { return logged("lock screen: locked."); }));
    // `runs` is the log size after the first run's line, so the search below finds only a line
    // from a second run.
    const std::size_t runs = logText().size();
    std::function<void()> wake;
    {
        // The callback is copied under the fake's mutex and called outside it.
        std::lock_guard guard(desktop->mutex);
        wake = desktop->wake;
    }
    // It has to be set by the time the unlocker has started, or there is nothing to wake.
    ASSERT_TRUE(wake);
    wake();
    ASSERT_TRUE(until([&] { return logText().find("lock screen: locked.", runs) != std::string::npos; }));
}

}  // namespace
