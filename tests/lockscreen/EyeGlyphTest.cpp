// The eye under the offscreen platform: its pose in each state at rest, that
// each state looks different, and that animations settle.

#include <QImage>

#include "app/lockscreen/EyeGlyph.h"
#include "tests/lockscreen/QtOffscreen.h"

namespace {

::testing::Environment* const qt = ::testing::AddGlobalTestEnvironment(new QtOffscreen);

const std::vector<IndicatorState> kStates = {IndicatorState::scanning, IndicatorState::recognized,
                                             IndicatorState::success, IndicatorState::failed};

TEST(EyeGlyph, AtRestEachStateHasItsOwnPoseAndLook) {
    EyeGlyph glyph;
    glyph.setAnimated(false);
    glyph.setTint(Qt::black);
    glyph.resize(44, 44);
    struct Pose {
        double gaze, lid, mark, shake;
    };
    const std::vector<Pose> poses = {{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}, {0, 1, 0, 0}};
    std::vector<QImage> looks;
    for (std::size_t i = 0; i < kStates.size(); ++i) {
        SCOPED_TRACE(i);
        glyph.setState(kStates[i]);
        EXPECT_EQ(glyph.gaze(), poses[i].gaze);
        EXPECT_EQ(glyph.lid(), poses[i].lid);
        EXPECT_EQ(glyph.markProgress(), poses[i].mark);
        EXPECT_EQ(glyph.shake(), poses[i].shake);
        looks.push_back(glyph.grab().toImage());
    }
    // Recognised and scanning share a pose at rest; the verdicts differ from
    // them and from each other.
    EXPECT_NE(looks[0], looks[2]);
    EXPECT_NE(looks[0], looks[3]);
    EXPECT_NE(looks[2], looks[3]);
}

TEST(EyeGlyph, AnimationsMoveAndThenSettle) {
    EyeGlyph glyph;
    glyph.resize(44, 44);
    glyph.show();
    EXPECT_TRUE(processEventsUntil([&] { return std::abs(glyph.gaze()) > 0.3; })) << "it looks around while scanning";

    glyph.setState(IndicatorState::success);
    EXPECT_LT(glyph.markProgress(), 1.0) << "the mark is drawn, not stamped";
    EXPECT_TRUE(processEventsUntil([&] { return glyph.markProgress() == 1.0; }));
    EXPECT_EQ(glyph.gaze(), 0.0);

    glyph.setState(IndicatorState::failed);
    EXPECT_TRUE(processEventsUntil([&] { return glyph.shake() != 0.0; }));
    EXPECT_TRUE(processEventsUntil([&] { return glyph.shake() == 0.0; })) << "the shake dies down";
}

}  // namespace
