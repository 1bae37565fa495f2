/*
 * Checks IndicatorModel's observer contract: observe returns an id that forget takes, and setState
 * calls each observer, in the order they were added, only when the state really changes. An
 * observer may also forget itself or a later one while it is being called.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/lockscreen/IndicatorModel.h"

namespace {

TEST(IndicatorModel, TellsItsObserversOfEachChangeInOrder) {
    IndicatorModel model(IndicatorState::scanning);
    std::vector<std::string> heard;
    model.observe(
        [&](IndicatorState s) { heard.push_back(std::string("a").append(std::to_string(static_cast<int>(s)))); });
    model.observe(
        [&](IndicatorState s) { heard.push_back(std::string("b").append(std::to_string(static_cast<int>(s)))); });

    model.setState(IndicatorState::scanning);
    EXPECT_TRUE(heard.empty()) << "no change, nothing to tell";
    model.setState(IndicatorState::recognized);
    model.setState(IndicatorState::success);
    // Each entry is the observer's letter and the state's integer value, so recognized reads as 1
    // and success as 2.
    EXPECT_EQ(heard, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
    EXPECT_EQ(model.state(), IndicatorState::success);
}

TEST(IndicatorModel, AnObserverMayForgetItselfOrAnotherWhileBeingTold) {
    IndicatorModel model(IndicatorState::scanning);
    std::vector<int> heard;
    int first = 0, second = 0;
    // The ids are captured by reference, so the callback reads second after the next observe has
    // assigned it.
    first = model.observe([&](IndicatorState) {
        heard.push_back(1);
        model.forget(first);
        model.forget(second);
    });
    second = model.observe([&](IndicatorState) { heard.push_back(2); });
    model.observe([&](IndicatorState) { heard.push_back(3); });

    model.setState(IndicatorState::failed);
    model.setState(IndicatorState::scanning);
    // The first change runs 1, which forgets 1 and 2, so only 3 follows; the second change runs 3
    // alone.
    EXPECT_EQ(heard, (std::vector<int>{1, 3, 3})) << "a forgotten observer is not called afterwards";
}

}  // namespace
