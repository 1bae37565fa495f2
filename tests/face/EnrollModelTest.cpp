#include "app/face/EnrollModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/core/Dispatch.h"

namespace {

using Phase = EnrollModel::Phase;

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
            enroll, [&c](std::function<void(bool)> answer) { Dispatch::global([&c, answer] { answer(c.granted); }); },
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

}  // namespace
