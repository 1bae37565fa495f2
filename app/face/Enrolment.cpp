/*
 * Turns face samples into enrolment views. The first resting frames record nose positions. After
 * that, each sample's offset from the average resting nose picks a tick on a ring. Samples without
 * a face or an embedding are skipped.
 */
#include "app/face/Enrolment.h"

#include <cmath>
#include <numbers>

Enrolment::Enrolment(const Clock& clock, std::function<void(const std::set<int>&)> ticks)
    : clock_(clock), onTicks_(std::move(ticks)) {}

Verifier::Step Enrolment::step(const std::optional<FaceSample>& sample) {
    if (!sample || !sample->embedding) return Verifier::Step::next;
    const std::size_t n = noses_.size();
    if (n < restingFrames) {
        // The first frames only let the pose settle; the later resting frames
        // fix where the nose rests and give three straight-on views.
        noses_.push_back(sample->nose);
        if (n >= settlingFrames && noses_.size() % 4 == 0) views_.push_back(*sample->embedding);
        return Verifier::Step::next;
    }

    Point resting;
    // Averages the last settlingFrames noses of the resting frames, and does so again on every
    // later call.
    for (std::size_t i = restingFrames - settlingFrames; i < restingFrames; ++i) {
        resting.x += noses_[i].x / settlingFrames;
        resting.y += noses_[i].y / settlingFrames;
    }
    const std::optional<int> tick = Verifier::ringTick(sample->nose, resting);
    // A tick that is already marked, even as a neighbour, adds neither ticks nor a view.
    if (!tick || ticks_.count(*tick)) return Verifier::Step::next;

    // The neighbours wrap around the ring: tick 0 also marks ringSize - 1 and 1.
    ticks_.insert({(*tick + ringSize - 1) % ringSize, *tick, (*tick + 1) % ringSize});
    if (onTicks_) onTicks_(ticks_);

    const double now = clock_.now();
    if (now - lastKeptAt_ > keepEvery) {
        lastKeptAt_ = now;
        views_.push_back(*sample->embedding);
    }
    return static_cast<int>(ticks_.size()) >= completeAt ? Verifier::Step::done : Verifier::Step::next;
}

std::optional<int> Verifier::ringTick(Point nose, Point resting) {
    const double dx = resting.x - nose.x, dy = resting.y - nose.y;
    if (std::sqrt(dx * dx + dy * dy) < Enrolment::restingRadius) return std::nullopt;
    double angle = std::atan2(dx, dy);
    if (angle < 0) angle += 2 * std::numbers::pi;
    // The modulo turns an angle that rounds to a full turn back into tick 0.
    return static_cast<int>(std::floor(angle / (2 * std::numbers::pi) * Enrolment::ringSize)) % Enrolment::ringSize;
}
