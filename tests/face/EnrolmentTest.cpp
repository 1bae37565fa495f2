/*
 * Tests Enrolment and Verifier::ringTick with made-up face samples. `at` builds a sample with a
 * given nose and an embedding whose first value tags the frame, and `towards` places a nose on a
 * chosen ring tick. Enrolling drives an Enrolment on a FakeClock and records every tick set it
 * hands back. The tests first feed 24 resting frames, then ring frames spaced by clock advances,
 * and check the kept views, the covered ticks and when step returns done.
 */
#include "app/face/Enrolment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/FakeClock.h"

namespace {

using Step = Verifier::Step;

const Point rest{56, 70};

FaceSample at(Point nose, float id = 0) {
    FaceSample s;
    // The first value tags the sample, so a test can read which frame a kept view came from.
    s.embedding = Embedding{id, 1};
    s.nose = nose;
    return s;
}

// A nose `radius` template units from rest in the direction of ring tick
// `tick` (tick 0 straight up in the image).
Point towards(double tick, double radius = 3) {
    // The angle aims at the middle of a tick. For tick 10 it is 10.5/40 of a turn, about 1.65 rad,
    // which puts the nose near (53.0, 70.2), to the left of rest.
    const double angle = (tick + 0.5) / 40 * 2 * std::numbers::pi;
    return {rest.x - radius * std::sin(angle), rest.y - radius * std::cos(angle)};
}

TEST(RingTick, FollowsTheNoseAroundTheCircle) {
    struct Case {
        const char* name;
        Point nose;
        std::optional<int> tick;
    };
    const std::vector<Case> cases{
        {"at rest", rest, std::nullopt},
        {"just inside the resting circle", {rest.x, rest.y - 2.19}, std::nullopt},
        {"straight up in the image", {rest.x, rest.y - 2.2}, 0},
        {"to the left in the image", {rest.x - 3, rest.y}, 10},
        {"straight down", {rest.x, rest.y + 3}, 20},
        {"to the right", {rest.x + 3, rest.y}, 30},
        {"just short of a full turn", {rest.x + 0.01, rest.y - 3}, 39},
    };
    for (const Case& c : cases) EXPECT_EQ(Verifier::ringTick(c.nose, rest), c.tick) << c.name;
}

struct Enrolling {
    FakeClock clock;
    std::vector<std::set<int>> handed;
    Enrolment enrolment{clock, [this](const std::set<int>& t) { handed.push_back(t); }};

    Step rest24() {
        Step s = Step::next;
        for (int i = 0; i < 24; ++i) {
            // Each of the 24 frames is tagged 1 to 24, so the expected views 16, 20 and 24 name
            // the resting frames that were kept.
            clock.advance(0.033);
            s = enrolment.step(at(rest, static_cast<float>(i + 1)));
        }
        return s;
    }
    Step ring(double tick, double after = 0.2) {
        clock.advance(after);
        // Ring views are tagged 100 plus their tick, which keeps them apart from the resting tags.
        return enrolment.step(at(towards(tick), 100 + static_cast<float>(tick)));
    }
};

TEST(Enrolment, TakesThreeStraightOnViewsWhileTheFaceRests) {
    Enrolling e;
    // Frames without a face or without an embedding do not count.
    e.enrolment.step(std::nullopt);
    FaceSample bare;
    bare.nose = rest;
    e.enrolment.step(bare);
    e.rest24();
    ASSERT_EQ(e.enrolment.views().size(), 3u);
    EXPECT_EQ(e.enrolment.views()[0][0], 16);
    EXPECT_EQ(e.enrolment.views()[1][0], 20);
    EXPECT_EQ(e.enrolment.views()[2][0], 24);
    // A face still at rest adds nothing more.
    for (int i = 0; i < 100; ++i) e.ring(0, 0.2), e.enrolment.step(at(rest));
    EXPECT_TRUE(e.enrolment.ticks().count(0));
    EXPECT_EQ(e.enrolment.views().size(), 4u);
}

TEST(Enrolment, EachNewTickCoversItsNeighboursAndAddsAtMostOneViewPerInterval) {
    Enrolling e;
    e.rest24();
    EXPECT_EQ(e.ring(0), Step::next);
    EXPECT_EQ(e.enrolment.ticks(), (std::set<int>{39, 0, 1}));
    ASSERT_EQ(e.handed.size(), 1u);
    EXPECT_EQ(e.enrolment.views().size(), 4u);

    e.ring(1);  // covered already as a neighbour
    EXPECT_EQ(e.enrolment.views().size(), 4u);
    EXPECT_EQ(e.handed.size(), 1u);

    e.ring(3, 0.2);
    // The test expects a gap of 0.05 s to add ticks but no view, while a gap of 0.121 s adds one.
    e.ring(6, 0.05);  // too soon after the last kept view: ticks only
    EXPECT_EQ(e.enrolment.ticks(), (std::set<int>{39, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(e.enrolment.views().size(), 5u);
    e.ring(9, 0.121);
    EXPECT_EQ(e.enrolment.views().size(), 6u);
}

TEST(Enrolment, EndsAsSoonAs34TicksAreCovered) {
    Enrolling e;
    e.rest24();
    Step last = Step::next;
    int reached = 0;
    // Each ring frame covers three ticks. Eleven frames at ticks 0 to 30 cover 33, and the
    // twelfth, at tick 33, brings the count to 36, past 34.
    for (int tick = 0; tick < 40 && last == Step::next; tick += 3, ++reached) last = e.ring(tick);
    EXPECT_EQ(last, Step::done);
    EXPECT_EQ(reached, 12);
    EXPECT_GE(e.enrolment.ticks().size(), 34u);
    EXPECT_EQ(e.enrolment.views().size(), 3u + 12u);
}

}  // namespace
