#pragma once

#include <atomic>

#include "app/core/Clock.h"

// A clock that moves only when the test says so.
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1000) : t_(start) {}
    double now() const override { return t_.load(); }
    void set(double t) { t_ = t; }
    void advance(double seconds) { t_ = t_.load() + seconds; }

private:
    std::atomic<double> t_;
};
