/*
 * Keeps a state and a list of observers keyed by increasing tokens. setState notifies the list as
 * it stood when the change began and skips any entry forgotten in the meantime.
 */
#include "app/lockscreen/IndicatorModel.h"

#include <algorithm>

void IndicatorModel::setState(IndicatorState state) {
    if (state == state_) return;
    state_ = state;
    // Tokens rather than the observers themselves: an observer may change the
    // list while it is told.
    std::vector<int> tokens;
    for (const Entry& entry : observers_) tokens.push_back(entry.token);
    for (int token : tokens) {
        auto entry =
            std::find_if(observers_.begin(), observers_.end(), [&](const Entry& e) { return e.token == token; });
        if (entry == observers_.end()) continue;
        // The observer is copied so that one which forgets itself does not destroy the function
        // while it runs.
        Observer observer = entry->observer;
        observer(state_);
    }
}

int IndicatorModel::observe(Observer observer) {
    const int token = nextToken_++;
    observers_.push_back({token, std::move(observer)});
    return token;
}

void IndicatorModel::forget(int token) {
    std::erase_if(observers_, [&](const Entry& entry) { return entry.token == token; });
}
