#pragma once

#include "app/lockscreen/IndicatorState.h"

// The badge shown over the lock screen while a check runs. Both calls may
// come from any thread and only hand the work to the main queue.
class Indicator {
public:
    virtual ~Indicator() = default;
    virtual void show(IndicatorState state) = 0;
    virtual void hide() = 0;
};
