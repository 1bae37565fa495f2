/*
 * Supplies the process clock as seconds from std::chrono::steady_clock, one instance for the whole
 * process.
 */
#include "app/core/Clock.h"

#include <chrono>

namespace {

class SteadyClock : public Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

const Clock& systemClock() {
    static const SteadyClock clock;
    return clock;
}
