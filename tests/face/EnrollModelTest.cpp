#include "app/face/EnrollModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/core/Dispatch.h"

namespace {

using Phase = EnrollModel::Phase;
using namespace std::chrono_literals;

struct Case {
    const char* name;
    bool granted;
    bool verifier;
    std::optional<std::vector<Embedding>> views;
    Phase ends;
    bool kept;
};

TEST(EnrollModel, EndsDoneFailedOrDeniedAndKeepsOnlyASuccess) {
    const std::vector<Embedding> views(12, Embedding{1, 0});
    const std::vector<Case> cases{
        {"views collected", true, true, views, Phase::done, true},
        {"too few views", true, true, std::nullopt, Phase::failed, false},
        {"camera access refused", false, true, views, Phase::denied, false},
        {"no verifier", true, false, views, Phase::denied, false},
    };
    for (const Case& c : cases) {
        std::optional<std::vector<Embedding>> kept;
        EnrollModel::Enroll enroll;
        if (c.verifier)
            enroll = [&c](const Verifier::Preview& preview, const Verifier::Ticks& ticks) {
                preview(nullptr);
                ticks({39, 0, 1});
                return c.views;
            };
        EnrollModel model(
            [enroll] { return enroll; },
            [&c](std::function<void(bool)> answer) { Dispatch::global([&c, answer] { answer(c.granted); }); },
            [&kept](std::vector<Embedding> v) { kept = std::move(v); });
        std::vector<Phase> seen;
        model.observe([&] {
            if (seen.empty() || seen.back() != model.phase()) seen.push_back(model.phase());
        });
        model.start();
        ASSERT_TRUE(Dispatch::runMain([&] { return model.phase() == c.ends; }, std::chrono::seconds(10))) << c.name;
        Dispatch::runMain([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(kept.has_value(), c.kept) << c.name;
        if (c.granted && c.verifier) {
            EXPECT_EQ(seen, (std::vector<Phase>{Phase::scanning, c.ends})) << c.name;
            EXPECT_EQ(model.ticks(), (std::set<int>{39, 0, 1})) << c.name;
        }
    }
}

// A page whose enrolments the test lets finish, and whose camera-access
// answers it gives by hand.
struct Page {
    std::shared_ptr<EnrollModel::Enroll> verifier = std::make_shared<EnrollModel::Enroll>();
    std::vector<std::function<void(bool)>> asked;
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> finish = std::make_shared<std::atomic<bool>>(false);
    EnrollModel model{[v = verifier] { return *v; }, [this](std::function<void(bool)> a) { asked.push_back(a); },
                      [](std::vector<Embedding>) {}};

    // What the verifier made at launch enrols with: it blocks until the test
    // lets it finish, as a scan does.
    void verifierMade() {
        *verifier = [runs = runs, finish = finish](const Verifier::Preview&, const Verifier::Ticks&) {
            ++*runs;
            while (!*finish) std::this_thread::sleep_for(1ms);
            return std::optional<std::vector<Embedding>>(std::vector<Embedding>(10, Embedding{1, 0}));
        };
    }
    // Reaches `phase`, then runs what else the main queue has for a while.
    bool settles(Phase phase) {
        const bool reached = Dispatch::runMain([&] { return model.phase() == phase; }, 10s);
        Dispatch::runMain([] { return false; }, 50ms);
        return reached && model.phase() == phase;
    }
};

TEST(EnrollModel, LooksForTheVerifierWhenAccessIsGrantedNotWhenBuilt) {
    Page page;  // built before the verifier exists, as at launch
    page.model.start();
    page.verifierMade();  // while access is being asked
    ASSERT_EQ(page.asked.size(), 1u);
    page.asked[0](true);
    *page.finish = true;
    EXPECT_TRUE(page.settles(Phase::done)) << "denied with a verifier that existed when access was granted";
    EXPECT_EQ(*page.runs, 1);
}

TEST(EnrollModel, RunsOneEnrolmentAtATime) {
    Page page;
    page.verifierMade();
    page.model.start();
    page.model.start();  // a second press while access is asked
    ASSERT_EQ(page.asked.size(), 1u) << "asked for access twice";
    page.asked[0](true);
    page.asked[0](true);  // an answer given twice starts nothing more
    ASSERT_TRUE(page.settles(Phase::scanning));
    page.model.start();  // a press while scanning
    EXPECT_EQ(page.asked.size(), 1u);
    *page.finish = true;
    ASSERT_TRUE(page.settles(Phase::done));
    EXPECT_EQ(*page.runs, 1);

    // Once it ended, the page may enrol again.
    *page.finish = false;
    page.model.start();
    ASSERT_EQ(page.asked.size(), 2u);
    page.asked[1](true);
    ASSERT_TRUE(page.settles(Phase::scanning));
    *page.finish = true;
    ASSERT_TRUE(page.settles(Phase::done));
    EXPECT_EQ(*page.runs, 2);
}

}  // namespace
