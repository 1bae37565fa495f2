#pragma once

#include <limits>

// Seconds on a monotonic clock. Every time rule of the face engine reads
// time through one of these, so tests can drive it frame by frame instead of
// sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;

    // Long before anything happened: differences with it are infinite, so
    // "within 0.7 s of" never holds and "more than 1.5 s since" always does.
    static constexpr double distantPast = -std::numeric_limits<double>::infinity();
};

// The process's monotonic clock.
const Clock& systemClock();
