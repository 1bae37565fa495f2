// The floating prompt's logic without a display: its states, the panel it
// asks the interface for, and when that panel closes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/sudo/SudoPrompt.h"

namespace {

using namespace std::chrono_literals;

// Fixture that swaps the prompt's panel factory and timer for recorders, so each test can read
// which panels were made, which states they saw and which delayed work was asked for, all without
// a display or real waiting.
class SudoPromptTest : public ::testing::Test {
protected:
    // Stands in for the on-screen panel. Its life brackets the `open` count, so `open` equals the
    // number of panels alive at any moment.
    struct Panel : SudoPrompt::Panel {
        Panel(SudoPromptTest& test, const SudoPrompt::Texts& texts, IndicatorModel& model) : test(test), model(model) {
            // Records the three texts joined by " | ", so a single string comparison checks that
            // every text reached the panel in order.
            test.made.push_back(texts.reason + " | " + texts.recognizedTitle + " | " + texts.successTitle);
            ++test.open;
            // The token lets the destructor unsubscribe, so a destroyed panel stops appending to
            // `seen`.
            token = model.observe([&test](IndicatorState state) { test.seen.push_back(state); });
        }
        ~Panel() override {
            model.forget(token);
            --test.open;
        }
        SudoPromptTest& test;
        IndicatorModel& model;
        int token;
    };
    // A timer request kept instead of run: a test calls `work` itself to make the delay pass, and
    // checks `delay` to see how long the prompt asked for.
    struct Delayed {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };

    void SetUp() override {
        SudoPrompt::usePanels([this](const SudoPrompt::Texts& texts, IndicatorModel& model) {
            return std::make_unique<Panel>(*this, texts, model);
        });
        SudoPrompt::useTimer([this](std::chrono::milliseconds delay, std::function<void()> work) {
            delayed.push_back({delay, std::move(work)});
        });
        // Drains anything a previous test left on the main queue before this test starts counting.
        settle();
    }
    void TearDown() override {
        // Leaves no panel of this test behind for the next one.
        for (Delayed& d : delayed) d.work();
        // With an empty factory no panel is made, as WithoutAnInterfaceOnlyTheStateMoves shows, so
        // later prompts cannot touch this fixture's members.
        SudoPrompt::usePanels({});
        settle();
    }

    // Runs what the prompt queued on the main queue.
    static void settle() {
        // Posts a flag-setting block behind whatever the prompt queued; once the flag is true,
        // that earlier work has run. `runMain` gives up after 10 seconds and the assertion fails.
        bool done = false;
        Dispatch::main([&] { done = true; });
        ASSERT_TRUE(Dispatch::runMain([&] { return done; }, 10s));
    }

    std::vector<std::string> made;
    std::vector<IndicatorState> seen;
    std::vector<Delayed> delayed;
    int open = 0;
};

// Runs one prompt per verdict: success shows `success` and asks to close after 700 ms, failure
// shows `failed` and asks for 1200 ms. The recorders are cleared at the top of each pass because
// the fixture lives across both.
TEST_F(SudoPromptTest, FollowsTheCheckAndClosesAfterTheVerdictsDelay) {
    struct Case {
        bool success;
        IndicatorState shown;
        std::chrono::milliseconds delay;
    };
    for (const Case& c : {Case{true, IndicatorState::success, 700ms}, Case{false, IndicatorState::failed, 1200ms}}) {
        SCOPED_TRACE(c.success);
        made.clear();
        seen.clear();
        delayed.clear();
        SudoPrompt::show("sudo in Terminal", "Blink to approve", "Approved");
        settle();
        EXPECT_EQ(made, std::vector<std::string>{"sudo in Terminal | Blink to approve | Approved"});
        EXPECT_EQ(SudoPrompt::model().state(), IndicatorState::scanning);
        EXPECT_TRUE(SudoPrompt::isShowing());

        SudoPrompt::recognized();
        SudoPrompt::hide(c.success);
        settle();
        // `seen` holds only the changes made after the panel subscribed, so `scanning`, the state
        // it was created in, is not listed.
        EXPECT_EQ(seen, (std::vector<IndicatorState>{IndicatorState::recognized, c.shown}));
        EXPECT_EQ(open, 1) << "the verdict stays up for a moment";
        ASSERT_EQ(delayed.size(), 1u);
        EXPECT_EQ(delayed[0].delay, c.delay);
        // Running the recorded work is what closes the panel; nothing closes it before then.
        delayed[0].work();
        EXPECT_EQ(open, 0);
        EXPECT_FALSE(SudoPrompt::isShowing());
    }
}

// Opens a second prompt while the first one's close is still pending. The new prompt replaces the
// old panel, so only one is ever open, and the stale close must then leave the new panel alone.
TEST_F(SudoPromptTest, TheFirstPromptsDelayedCloseSparesTheNextPrompt) {
    SudoPrompt::show("sudo in Terminal", "Blink to approve", "Approved");
    SudoPrompt::hide(true);
    SudoPrompt::show("sudo in Editor", "Blink to approve", "Approved");
    settle();
    EXPECT_EQ(open, 1) << "one panel at a time";
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(SudoPrompt::model().state(), IndicatorState::scanning);
    ASSERT_EQ(delayed.size(), 1u);
    delayed[0].work();
    EXPECT_EQ(open, 1) << "the second check is still running";
    EXPECT_TRUE(SudoPrompt::isShowing());

    SudoPrompt::hide(false);
    settle();
    ASSERT_EQ(delayed.size(), 2u);
    delayed[1].work();
    EXPECT_EQ(open, 0);
}

// Without a panel factory the model still goes scanning, then recognized, then success, and
// nothing is recorded in `made`.
TEST_F(SudoPromptTest, WithoutAnInterfaceOnlyTheStateMoves) {
    SudoPrompt::usePanels({});
    SudoPrompt::show("sudo in Terminal", "Blink to approve", "Approved");
    SudoPrompt::recognized();
    settle();
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(SudoPrompt::model().state(), IndicatorState::recognized);
    SudoPrompt::hide(true);
    settle();
    EXPECT_EQ(SudoPrompt::model().state(), IndicatorState::success);
}

// Scanning and failed have fixed headlines; recognized and success take `recognizedTitle` and
// `successTitle` from the texts.
TEST(SudoPromptHeadline, NamesEachState) {
    const SudoPrompt::Texts texts{"sudo in Terminal", "Blink to approve", "Approved"};
    EXPECT_EQ(SudoPrompt::headline(IndicatorState::scanning, texts), "Look at the camera");
    EXPECT_EQ(SudoPrompt::headline(IndicatorState::recognized, texts), "Blink to approve");
    EXPECT_EQ(SudoPrompt::headline(IndicatorState::success, texts), "Approved");
    EXPECT_EQ(SudoPrompt::headline(IndicatorState::failed, texts), "Not recognized");
}

}  // namespace
