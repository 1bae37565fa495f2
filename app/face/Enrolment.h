#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/core/Clock.h"
#include "app/face/FaceSample.h"
#include "app/face/Verifier.h"

// One enrolment: a few straight-on views while the owner looks at the
// camera, then one view for each newly covered position of a 40-tick ring
// as they roll their head in a circle. Lives on the camera's queue.
class Enrolment {
public:
    static constexpr int ringSize = 40;
    static constexpr int completeAt = 34;
    static constexpr int restingFrames = 24;
    static constexpr int settlingFrames = 12;
    static constexpr std::size_t minimumViews = 10;
    static constexpr double seconds = 40.0;
    // Ring views closer together than this are nearly the same pose.
    static constexpr double keepEvery = 0.12;
    // Nose movement (template units) below which the head still rests.
    static constexpr double restingRadius = 2.2;

    Enrolment(const Clock& clock, std::function<void(const std::set<int>&)> ticks);

    Verifier::Step step(const std::optional<FaceSample>& sample);

    const std::vector<Embedding>& views() const { return views_; }
    const std::set<int>& ticks() const { return ticks_; }

private:
    const Clock& clock_;
    std::function<void(const std::set<int>&)> onTicks_;
    std::vector<Embedding> views_;
    std::set<int> ticks_;
    std::vector<Point> noses_;
    double lastKeptAt_ = Clock::distantPast;
};
