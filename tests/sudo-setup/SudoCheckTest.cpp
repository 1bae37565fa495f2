/*
 * Tests SudoCheck, which reports whether sudo reached the agent (Works), loaded the module without
 * asking it within three seconds (Blocked, naming the front app), or has shown nothing yet
 * (Waiting). World stands in for every hook: the notification callback, the system log stream, the
 * clock and the delayed work queue, while onMain runs work at once. Tests drive events by calling
 * world.reached, feeding lines through logShows, moving the clock and calling runDelayed. start
 * opens the stream with the module path and begins the observation, and stop ends both.
 */
#include "app/sudo/SudoCheck.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A sudo line naming the module path that the check watches for. Feeding it through logShows
// stands for sudo loading the module.
constexpr const char* kLoadFailure =
    "Dec 12 13:00:01 host sudo[4242]: PAM unable to dlopen(/usr/local/lib/pam/pam_veyra.so): denied\n";

// The check reads time only through now(). Tests move seconds by hand, so the numbers decide which
// side of the three-second window an event falls on, for example 100 becoming 103.
class FakeClock : public Clock {
public:
    double now() const override { return seconds; }
    double seconds = 100.0;
};

// Everything the check touches, held by the test so it can drive each event:
// the log reader's pieces, the notification, the clock and the delayed work.
struct World {
    // Records the text start was given and keeps the chunk callback so logShows can push lines.
    // With startError set, start fails before the callback is kept.
    struct Stream : SystemLogStream {
        explicit Stream(World& world) : world(world) {}
        std::optional<VeyraError> start(const std::string& text, Chunk chunk) override {
            world.streamText = text;
            // Returning here leaves chunk empty, so logShows would fail its assertion. The test at
            // 204 relies on the notification alone.
            if (world.startError) return VeyraError(*world.startError);
            world.chunk = std::move(chunk);
            world.streamRunning = true;
            return std::nullopt;
        }
        void stop() override {
            world.streamRunning = false;
            world.chunk = nullptr;
        }
        // Destroying the stream clears chunk and streamRunning, so the check going away is visible
        // in World.
        ~Stream() override { stop(); }
        World& world;
    };

    // Every hook captures this World, so the World must outlive the check that holds the hooks.
    SudoCheck::Hooks hooks() {
        SudoCheck::Hooks h;
        // Keeps the callback so the test can fire it. The returned function ends the observation
        // by clearing reached, which the stop tests check.
        h.observeSudoReached = [this](std::function<void()> reached) {
            this->reached = std::move(reached);
            ++observations;
            return [this] { this->reached = nullptr; };
        };
        h.frontApplication = [this] { return front; };
        h.openSystemLog = [this] {
            ++streamsOpened;
            return std::make_unique<Stream>(*this);
        };
        h.clock = &clock;
        // Queues the work with its delay instead of running it, so tests can check the 3000ms and
        // decide when it runs.
        h.afterOnMain = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            delayed.emplace_back(delay, std::move(work));
        };
        // Runs the work immediately, so anything handed to the main queue takes effect inside the
        // call that handed it over.
        h.onMain = [](std::function<void()> work) { work(); };
        h.log = [this](const std::string& line) { logged.push_back(line); };
        h.changed = [this] { ++changes; };
        return h;
    }

    // The log reader hands over a piece of output.
    void logShows(const std::string& text) {
        ASSERT_TRUE(chunk);
        chunk(text);
    }
    // Moves the queue out first, so work queued while items run waits for the next call.
    void runDelayed() {
        auto work = std::move(delayed);
        delayed.clear();
        for (auto& [delay, item] : work) item();
    }

    FakeClock clock;
    std::function<void()> reached;
    int observations = 0;
    // By default the front app is Terminal with the flag false. Only the Veyra case in the naming
    // test sets the flag true.
    std::optional<SudoCheck::FrontApplication> front = SudoCheck::FrontApplication{"Terminal", false};
    SystemLogStream::Chunk chunk;
    std::string streamText;
    std::optional<std::string> startError;
    bool streamRunning = false;
    int streamsOpened = 0;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
    std::vector<std::string> logged;
    int changes = 0;
};

class SudoCheckTest : public ::testing::Test {
protected:
    World world;
    // Declared after world, so the check is destroyed first while the hooks' captured World is
    // still valid.
    std::unique_ptr<SudoCheck> check = std::make_unique<SudoCheck>(world.hooks());
};

}  // namespace

TEST_F(SudoCheckTest, WorksWhenTheAgentIsAsked) {
    check->start();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Waiting{}));
    EXPECT_EQ(world.streamText, "/usr/local/lib/pam/pam_veyra.so");
    ASSERT_TRUE(world.reached);
    world.reached();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Works{}));
    EXPECT_EQ(world.changes, 1);
}

TEST_F(SudoCheckTest, SudoLoadingTheModuleWithoutARequestMeansBlocked) {
    check->start();
    world.logShows(kLoadFailure);
    ASSERT_EQ(world.delayed.size(), 1u);
    // The load line schedules exactly one piece of work, three seconds later. The result stays
    // Waiting until that work runs.
    EXPECT_EQ(world.delayed[0].first, 3000ms);
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Waiting{}));

    // The clock moves from 100 to 103, so no request has arrived when the delayed work runs.
    world.clock.seconds += 3.0;
    world.runDelayed();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Blocked{"Terminal"}));
    EXPECT_EQ(world.logged, std::vector<std::string>{"sudo check: macOS did not let sudo use Veyra from Terminal"});
}

// A line from another module, one from a program other than sudo, and a no-entries line must each
// be ignored, so no work is scheduled.
TEST_F(SudoCheckTest, OnlyLinesOfSudoNamingTheModuleCount) {
    check->start();
    for (const char* text : {
             "Dec 12 13:00:01 host sudo[4242]: PAM unable to dlopen(/usr/lib/other.so)\n",
             "Dec 12 13:00:01 host login[77]: PAM unable to dlopen(/usr/local/lib/pam/pam_veyra.so)\n",
             "-- No entries --\n",
         }) {
        world.logShows(text);
    }
    EXPECT_TRUE(world.delayed.empty());
}

// An empty name, Veyra itself (flag true) and no front app all fall back to "your terminal app".
// Each iteration stops and restarts the check to begin again from Waiting.
TEST_F(SudoCheckTest, NamesTheTerminalAppOrSaysYourTerminalApp) {
    struct Case {
        const char* name;
        std::optional<SudoCheck::FrontApplication> front;
        std::string app;
    };
    const Case cases[] = {
        {"another app in front", SudoCheck::FrontApplication{"Konsole", false}, "Konsole"},
        {"Veyra in front", SudoCheck::FrontApplication{"Veyra", true}, "your terminal app"},
        {"an app without a name", SudoCheck::FrontApplication{"", false}, "your terminal app"},
        {"nothing in front", std::nullopt, "your terminal app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.front = c.front;
        check->stop();
        check->start();
        world.logShows(kLoadFailure);
        world.runDelayed();
        EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Blocked{c.app}));
    }
}

// The request comes at 102, before the delayed work runs at 103, so the result stays Works and
// nothing is logged.
TEST_F(SudoCheckTest, ARequestWithinThreeSecondsKeepsItWorking) {
    check->start();
    world.logShows(kLoadFailure);
    world.clock.seconds += 2.0;
    world.reached();
    world.clock.seconds += 1.0;
    world.runDelayed();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Works{}));
    EXPECT_TRUE(world.logged.empty());
}

// Blocked is not final: a request arriving at 104 still turns the result into Works.
TEST_F(SudoCheckTest, ALaterRequestTurnsBlockedIntoWorks) {
    check->start();
    world.logShows(kLoadFailure);
    world.clock.seconds += 3.0;
    world.runDelayed();
    ASSERT_EQ(check->result(), SudoCheck::Result(SudoCheck::Blocked{"Terminal"}));
    world.clock.seconds += 1.0;
    world.reached();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Works{}));
}

// Once Works, a later load line and its delayed work change nothing. Only stop and start reset the
// result to Waiting.
TEST_F(SudoCheckTest, WorksStaysUntilStartedAgain) {
    check->start();
    world.reached();
    world.clock.seconds += 5.0;
    world.logShows(kLoadFailure);
    world.runDelayed();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Works{}));

    check->stop();
    check->start();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Waiting{}));
}

TEST_F(SudoCheckTest, StartWhileRunningDoesNothing) {
    check->start();
    world.reached();
    // A second start opens no second stream and adds no second observation.
    check->start();
    EXPECT_EQ(world.streamsOpened, 1);
    EXPECT_EQ(world.observations, 1);
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Works{}));
}

// A stream that cannot start is logged with the "cannot read the system log" prefix. The check
// stays Waiting and still reacts to the notification.
TEST_F(SudoCheckTest, AReaderThatCannotStartIsLoggedAndTheNotificationStillCounts) {
    world.startError = "/usr/bin/journalctl: No such file or directory";
    check->start();
    EXPECT_EQ(world.logged, std::vector<std::string>{"sudo check: cannot read the system log: "
                                                     "/usr/bin/journalctl: No such file or directory"});
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Waiting{}));
    ASSERT_TRUE(world.reached);
    world.reached();
    EXPECT_EQ(check->result(), SudoCheck::Result(SudoCheck::Works{}));
}

TEST_F(SudoCheckTest, StopEndsTheReaderAndTheObservation) {
    check->start();
    check->stop();
    EXPECT_FALSE(world.streamRunning);
    EXPECT_FALSE(world.reached);
}

// Work still queued after the check is destroyed must run without effect: nothing is logged.
TEST_F(SudoCheckTest, WorkLeftOnTheMainQueueDoesNothingOnceTheCheckIsGone) {
    check->start();
    world.logShows(kLoadFailure);
    check.reset();
    EXPECT_FALSE(world.streamRunning);
    EXPECT_FALSE(world.reached);
    world.runDelayed();
    EXPECT_TRUE(world.logged.empty());
}

// text is static and maps each result to the sentence shown to the user.
TEST(SudoCheckText, SaysWhatToDo) {
    EXPECT_EQ(SudoCheck::text(SudoCheck::Waiting{}),
              "Run this command in the terminal app you use. Veyra should ask for your face.");
    EXPECT_EQ(SudoCheck::text(SudoCheck::Works{}),
              "sudo asked Veyra for your face, so it works from this terminal app.");
    EXPECT_EQ(SudoCheck::text(SudoCheck::Blocked{"Konsole"}),
              "Linux did not let sudo use Veyra from Konsole. Set up sudo again in Veyra's settings, then quit "
              "Konsole, open it again and run the command once more.");
}
