#pragma once

#include <functional>
#include <vector>

#include "app/lockscreen/IndicatorState.h"

// The state an indicator view draws, observable by that view. Used on the
// main queue only; observers are called on the thread that changed the state.
class IndicatorModel {
public:
    using Observer = std::function<void(IndicatorState)>;

    explicit IndicatorModel(IndicatorState initial) : state_(initial) {}
    IndicatorModel(const IndicatorModel&) = delete;
    IndicatorModel& operator=(const IndicatorModel&) = delete;

    IndicatorState state() const { return state_; }
    // Observers hear only real changes, in the order they registered.
    void setState(IndicatorState state);

    // A token for forget. An observer may forget itself or another while it
    // is being told; one forgotten that way is not called afterwards.
    int observe(Observer observer);
    void forget(int token);

private:
    struct Entry {
        int token;
        Observer observer;
    };
    IndicatorState state_;
    std::vector<Entry> observers_;
    int nextToken_ = 1;
};
