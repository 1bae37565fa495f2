/*
 * Tests ScreenCheck's two scores on painted scenes. reflection is the largest connected, bright,
 * colourless patch inside a face box, taken as a share of the box. framed is how well a
 * screen-sized outline holds a face. Canvas paints a BGRA buffer that each Frame it builds shares,
 * so paint first and then call frame(). Boxes are fractions of the frame with a bottom-left
 * origin.
 */
#include "app/face/ScreenCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// A writable BGRA frame for painting test scenes.
struct Canvas {
    int width, height;
    std::shared_ptr<std::uint8_t[]> pixels;

    // Allocates width * height * 4 bytes and paints it all. fill covers columns x0 to x1 - 1 and
    // rows y0 to y1 - 1, has no bounds check and always sets alpha to 255.
    Canvas(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r)
        : width(w), height(h), pixels(new std::uint8_t[static_cast<std::size_t>(w * h * 4)]) {
        fill(0, 0, w, h, b, g, r);
    }
    void fill(int x0, int y0, int x1, int y1, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                // Rows run from the top at four bytes a pixel: on a 240-wide canvas, pixel (10, 2)
                // starts at byte (2 * 240 + 10) * 4 = 1960.
                std::uint8_t* p = &pixels[static_cast<std::size_t>((y * width + x) * 4)];
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
    }
    Frame frame() const {
        // The aliasing constructor shares ownership of the array while pointing at its first byte
        // as const. The stride is width * 4 bytes.
        return Frame(width, height, width * 4, std::shared_ptr<const std::uint8_t>(pixels, pixels.get()));
    }
};

const NormalizedRect wholeFrame{0, 0, 1, 1};

TEST(ScreenCheckReflection, MeasuresTheLargestConnectedBrightColourlessPatch) {
    // A 240 x 240 face box: each grid cell is 10 x 10 pixels, so cells can
    // be painted exactly. Rows are counted from the top of the frame.
    struct Case {
        const char* name;
        std::vector<std::vector<int>> patches;  // {column0, row0, columns, rows} in cells
        std::uint8_t b, g, r;
        float expected;
    };
    // Expected values are shares of the 576-cell box. Separate patches of 10 and 8 cells give
    // 10/576. Two 10-cell patches meeting along a side give 20/576, but meeting only at a corner
    // does not join them.
    const std::vector<Case> cases{
        {"uniformly white", {{0, 0, 24, 24}}, 255, 255, 255, 1.0f},
        {"uniformly yellow has too wide a channel spread", {{0, 0, 24, 24}}, 0, 255, 255, 0},
        {"two separate patches count the larger", {{0, 0, 5, 2}, {10, 10, 2, 4}}, 255, 255, 255, 10.0f / 576},
        {"touching only at a corner stays separate", {{0, 0, 5, 2}, {5, 2, 5, 2}}, 250, 250, 250, 10.0f / 576},
        {"side by side joins", {{0, 0, 5, 2}, {5, 0, 5, 2}}, 250, 250, 250, 20.0f / 576},
        {"just too dim", {{0, 0, 24, 24}}, 224, 240, 240, 0},
        {"spread of 18 is still colourless", {{0, 0, 3, 6}}, 230, 240, 248, 18.0f / 576},
        {"spread of 19 is not", {{0, 0, 3, 6}}, 230, 240, 249, 0},
    };
    for (const Case& c : cases) {
        Canvas canvas(240, 240, 90, 100, 110);
        for (const auto& p : c.patches)
            canvas.fill(p[0] * 10, p[1] * 10, (p[0] + p[2]) * 10, (p[1] + p[3]) * 10, c.b, c.g, c.r);
        EXPECT_FLOAT_EQ(ScreenCheck::reflection(canvas.frame(), wholeFrame), c.expected) << c.name;
    }
}

TEST(ScreenCheckReflection, LooksOnlyInsideTheFaceBoxMeasuredFromTheTop) {
    // The lower half of the frame is white; a face box over the upper half
    // (bottom-left origin: y from 0.5 to 1) must see none of it.
    Canvas canvas(400, 400, 50, 50, 50);
    canvas.fill(0, 200, 400, 400, 255, 255, 255);
    // {0, 0.5, 1, 0.5} is the upper half, pixel rows 0 to 199, which are dark. {0, 0, 1, 0.5} is
    // rows 200 to 399, all white.
    EXPECT_FLOAT_EQ(ScreenCheck::reflection(canvas.frame(), {0, 0.5, 1, 0.5}), 0);
    EXPECT_FLOAT_EQ(ScreenCheck::reflection(canvas.frame(), {0, 0, 1, 0.5}), 1);
}

TEST(ScreenCheckReflection, GivesNothingForSmallBoxesOrUnreachablePixels) {
    Canvas white(400, 400, 255, 255, 255);
    EXPECT_FLOAT_EQ(ScreenCheck::reflection(white.frame(), {0, 0, 71.0 / 400, 0.5}), 0) << "71 pixels wide";
    EXPECT_FLOAT_EQ(ScreenCheck::reflection(white.frame(), {0, 0, 72.0 / 400, 0.5}), 1) << "72 pixels wide";
    EXPECT_FLOAT_EQ(ScreenCheck::reflection(white.frame(), {0.9, 0.9, 0.5, 0.5}), 0) << "mostly outside the frame";
    EXPECT_FLOAT_EQ(ScreenCheck::reflection(Frame(400, 400, 1600, nullptr), wholeFrame), 0);
}

TEST(ScreenCheckFramed, ScoresFacesInsideScreenSizedOutlines) {
    // Sizes chosen so that the 1.3 and 0.8 limits are met exactly in binary.
    const NormalizedRect face{0.25, 0.25, 0.5, 0.5};  // area 0.25
    struct Case {
        const char* name;
        std::vector<NormalizedRect> rectangles;
        float expected;
    };
    const std::vector<Case> cases{
        {"no rectangles", {}, 0},
        {"exactly 1.3 times the face, holding it whole", {{0.25, 0.25, 0.5, 0.65}}, 1.0f},
        {"smaller than 1.3 times the face", {{0.25, 0.25, 0.5, 0.64}}, 0},
        {"covering 85 percent of the frame", {{0, 0, 0.85, 1}}, 0},
        {"covering exactly 80 percent", {{0, 0, 0.8, 1}}, 1.0f},
        {"large, overlapping, without the face centre", {{0.55, 0, 0.45, 1}}, 0},
        {"holding the centre and half the face", {{0.5, 0, 0.4, 1}}, 0.5f},
        {"the best of several", {{0.5, 0, 0.4, 1}, {0.2, 0.2, 0.6, 0.6}}, 1.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(ScreenCheck::framed(c.rectangles, face), c.expected, 1e-6) << c.name;

    EXPECT_FLOAT_EQ(ScreenCheck::framed({{0, 0, 0.5, 0.5}}, {0.1, 0.1, 0, 0.2}), 0) << "a face without area";
}

}  // namespace
