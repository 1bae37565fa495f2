/*
 * Checks FaceAnalyzer against a scripted vision backend and against its static helpers. Each
 * fixture test gets its own temporary resource directory holding a model file, scripts one face
 * box and a drawn set of landmarks, then builds analyzers over that directory and the shared
 * script and feeds them painted BGRA frames. The tests pin down which miss text each failure
 * yields, when brightness is recorded, which face is chosen among several, what is measured in the
 * aligned frame and how the model input is laid out. The crop, aspect, Similarity::fit and
 * alignmentTemplate helpers are called directly, without the fixture.
 */
#include "app/face/FaceAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/core/VeyraError.h"
#include "tests/support/FakeFaceVision.h"

namespace {

// Frame size used by the fixture's frames and by DrawnFace when it normalises its pixel points.
constexpr int W = 640, H = 480;

// Calls paint once per pixel with a pointer to that pixel's four bytes. Rows are packed with a
// stride of width * 4, so pixel (x, y) starts at byte (y * width + x) * 4; in a 4-wide frame, (2,
// 1) starts at byte 24.
Frame paintedFrame(int width, int height, const std::function<void(int x, int y, std::uint8_t* bgra)>& paint) {
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[static_cast<std::size_t>(width * height * 4)]);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) paint(x, y, &pixels[static_cast<std::size_t>((y * width + x) * 4)]);
    // The aliasing constructor shares ownership of the array while exposing a const pointer, so
    // the frame keeps the pixels alive after this function returns.
    return Frame(width, height, width * 4, std::shared_ptr<const std::uint8_t>(pixels, pixels.get()));
}

// Every pixel gets the same blue, green and red, with alpha fully opaque.
Frame solidFrame(std::uint8_t b, std::uint8_t g, std::uint8_t r, int width = W, int height = H) {
    return paintedFrame(width, height, [&](int, int, std::uint8_t* p) { p[0] = b, p[1] = g, p[2] = r, p[3] = 255; });
}

// A face drawn in pixels (origin top left), then tilted and scaled about its
// centre, given to the analyzer the way a detector reports it.
struct DrawnFace {
    // Rotation about the face centre (320, 250), applied after scaling.
    double tilt = 0;  // radians
    double scale = 1;
    // Vertical gap in pixels between the upper and lower lid points. Each eye is 30 wide, so the
    // default 10 gives the 10 / 30 openness the tests expect.
    double eyeHeight = 10;

    // Scales the offset from the centre, rotates it by tilt, then normalises by the frame size
    // with y flipped so the origin is bottom left. Untilted at scale 1, the pupil (280, 200) lands
    // on (0.4375, 1 - 200 / 480 ≈ 0.583).
    Point place(Point p) const {
        const Point c{320, 250};
        const double dx = (p.x - c.x) * scale, dy = (p.y - c.y) * scale;
        const Point q{c.x + dx * std::cos(tilt) - dy * std::sin(tilt), c.y + dx * std::sin(tilt) + dy * std::cos(tilt)};
        return {q.x / W, 1 - q.y / H};
    }
    std::vector<Point> placed(const std::vector<Point>& points) const {
        std::vector<Point> out;
        for (const Point& p : points) out.push_back(place(p));
        return out;
    }
    // Six points: left corner, two upper-lid points, right corner, then two lower-lid points, all
    // centred on row 200.
    std::vector<Point> eye(double cx) const {
        const double h = eyeHeight / 2;
        return placed({{cx - 15, 200},
                       {cx - 5, 200 - h},
                       {cx + 5, 200 - h},
                       {cx + 15, 200},
                       {cx + 5, 200 + h},
                       {cx - 5, 200 + h}});
    }
    // Pupils sit at the eye centres, 80 px apart. Lips and nose lie below them, so an upright face
    // has the nose between the pupils and lower.
    FaceLandmarks landmarks() const {
        FaceLandmarks l;
        l.leftEye = eye(280);
        l.rightEye = eye(360);
        l.leftPupil = placed({{280, 200}});
        l.rightPupil = placed({{360, 200}});
        l.outerLips = placed({{320, 290}, {290, 300}, {350, 300}, {320, 310}});
        l.nose = placed({{320, 230}, {320, 250}, {310, 260}, {330, 260}});
        return l;
    }
};

class FaceAnalyzerTest : public ::testing::Test {
protected:
    // The directory name joins gtest's random seed and the test name, so runs of different tests
    // never share files. The model file is written because construction fails without it.
    void SetUp() override {
        resources = std::filesystem::temp_directory_path() /
                    ("veyra-analyzer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "FaceEmbedding.onnx") << "model";
        // Default script: one face box 0.4 wide and 0.5 high at (0.3, 0.3), plus the upright drawn
        // face.
        script->faces.faces = {{0.3, 0.3, 0.4, 0.5}};
        script->landmarks = DrawnFace().landmarks();
    }
    void TearDown() override { std::filesystem::remove_all(resources); }

    // Every analyzer shares the one script, so script changes made after construction still reach
    // later analyze calls, as the aligned-frame test relies on.
    FaceAnalyzer analyzer() { return FaceAnalyzer(resources, fakeVision(script)); }

    std::filesystem::path resources;
    std::shared_ptr<FakeVisionScript> script = std::make_shared<FakeVisionScript>();
};

// Construction, not analysis, must reject a missing model, and the VeyraError names the file.
TEST_F(FaceAnalyzerTest, MissingModelResourceFailsConstructionWithItsName) {
    std::filesystem::remove(resources / "FaceEmbedding.onnx");
    try {
        analyzer();
        FAIL() << "constructed without a model";
    } catch (const VeyraError& e) {
        EXPECT_EQ(e.description(), "FaceEmbedding.onnx is missing from the app bundle");
    }
}

// Each case resets the script to the fixture defaults, breaks one thing, and expects analyze to
// return nothing and lastMiss to name the cause.
TEST_F(FaceAnalyzerTest, EachKindOfMissIsNamed) {
    struct Case {
        const char* name;
        std::function<void(FakeVisionScript&)> arrange;
        bool embed;
        std::string miss;
    };
    const std::vector<Case> cases{
        {"nothing detected", [](auto& s) { s.faces.faces.clear(); }, false, "no face"},
        {"only narrow faces",
         [](auto& s) {
             // Widths 0.14 and 0.1 both fall below the width a face needs. The widest-face test
             // shows 0.14 ignored and 0.15 counted, so this misses on size, not absence.
             s.faces.faces = {{0.1, 0.1, 0.14, 0.2}, {0.5, 0.5, 0.1, 0.1}};
         },
         false, "face too small"},
        {"detection failed and no usable face",
         [](auto& s) {
             s.faces.faces = {{0.1, 0.1, 0.1, 0.1}};
             // A detection error reported alongside an unusable face takes precedence over "face
             // too small".
             s.faces.error = "the camera buffer was released";
         },
         false, "vision error the camera buffer was released"},
        {"rectangle request failed and no face",
         [](auto& s) {
             s.faces.faces.clear();
             // The rectangle request is only expected when embedding is asked for, so this case
             // sets embed to true.
             s.rectangles.error = "out of memory";
         },
         true, "vision error out of memory"},
        {"no nose", [](auto& s) { s.landmarks.nose.reset(); }, false, "face parts missing"},
        {"no left pupil", [](auto& s) { s.landmarks.leftPupil.reset(); }, false, "face parts missing"},
        {"three pupil points",
         [](auto& s) {
             // A pupil region with more than one point, or with none (the next case), counts as
             // missing parts just as an absent region does.
             s.landmarks.leftPupil->push_back({0.4, 0.6});
         },
         false, "face parts missing"},
        {"one pupil point", [](auto& s) { s.landmarks.rightPupil->clear(); }, false, "face parts missing"},
        {"no lip points", [](auto& s) { s.landmarks.outerLips->clear(); }, false, "face parts missing"},
        {"all points on one spot",
         [](auto& s) {
             const Point p{0.5, 0.5};
             // Collapsing both pupils and the lips onto one spot leaves no span to align by, which
             // is also reported as missing parts.
             s.landmarks.leftPupil = s.landmarks.rightPupil = std::vector<Point>{p};
             s.landmarks.outerLips = std::vector<Point>{p, p};
         },
         false, "face parts missing"},
        {"model gave nothing", [](auto& s) { s.embedding.reset(); }, true, "embedding failed"},
        {"model gave zeros", [](auto& s) { s.embedding = std::vector<float>(512, 0.0f); }, true, "embedding failed"},
        {"model gave NaN",
         [](auto& s) {
             // An absent, all-zero or NaN-bearing embedding all give the same miss; these cases
             // only arise with embed set.
             s.embedding = std::vector<float>{NAN, 1};
         },
         true, "embedding failed"},
    };
    for (const Case& c : cases) {
        *script = FakeVisionScript();
        script->faces.faces = {{0.3, 0.3, 0.4, 0.5}};
        script->landmarks = DrawnFace().landmarks();
        c.arrange(*script);
        FaceAnalyzer a = analyzer();
        EXPECT_FALSE(a.analyze(solidFrame(10, 20, 30), c.embed)) << c.name;
        EXPECT_EQ(a.lastMiss(), c.miss) << c.name;
    }
}

TEST_F(FaceAnalyzerTest, MissRecordsTheBrightnessOfASparseGridAndKeepsItUntilTheNextMiss) {
    script->faces.faces.clear();
    FaceAnalyzer a = analyzer();
    a.analyze(solidFrame(30, 60, 90), false);
    // The mean over blue, green and red of a solid (30, 60, 90) frame is (30 + 60 + 90) / 3 = 60.
    EXPECT_FLOAT_EQ(a.lastBrightness(), 60);

    // Only every 16th row and column is sampled, and alpha does not count.
    a.analyze(paintedFrame(W, H,
                           [](int x, int y, std::uint8_t* p) {
                               // Only pixels on the 16-pixel grid are 200 in every colour, with
                               // alpha 55; the rest are black with alpha 255. Only a grid sample
                               // that ignores alpha averages to exactly 200.
                               const std::uint8_t v = (x % 16 == 0 && y % 16 == 0) ? 200 : 0;
                               p[0] = p[1] = p[2] = v, p[3] = 255 - v;
                           }),
              false);
    EXPECT_FLOAT_EQ(a.lastBrightness(), 200);

    // A frame with no pixel data still records the miss, and its brightness reads 0.
    a.analyze(Frame(W, H, W * 4, nullptr), false);
    EXPECT_EQ(a.lastMiss(), "no face");
    EXPECT_FLOAT_EQ(a.lastBrightness(), 0) << "pixel data cannot be reached";

    script->faces.faces = {{0.3, 0.3, 0.4, 0.5}};
    // A successful analysis leaves the last miss and its brightness as they were.
    ASSERT_TRUE(a.analyze(solidFrame(30, 60, 90), false));
    EXPECT_EQ(a.lastMiss(), "no face");
    EXPECT_FLOAT_EQ(a.lastBrightness(), 0);
}

TEST_F(FaceAnalyzerTest, PicksTheWidestFaceAndFlagsASecondWideOne) {
    struct Case {
        const char* name;
        std::vector<NormalizedRect> faces;
        double chosenX;
        bool otherFace;
    };
    const std::vector<Case> cases{
        {"a narrow second face is ignored", {{0.1, 0.2, 0.14, 0.2}, {0.5, 0.2, 0.3, 0.4}}, 0.5, false},
        {"two wide faces", {{0.1, 0.2, 0.15, 0.2}, {0.5, 0.2, 0.3, 0.4}}, 0.5, true},
        {"equal widths: the first wins", {{0.6, 0.2, 0.3, 0.4}, {0.1, 0.2, 0.3, 0.4}}, 0.6, true},
    };
    // landmarkBoxes is cleared per case, so exactly one landmark request, on the chosen box, is
    // expected. The sample's centre is x + width / 2, e.g. 0.5 + 0.15 = 0.65.
    for (const Case& c : cases) {
        script->faces.faces = c.faces;
        script->landmarkBoxes.clear();
        FaceAnalyzer a = analyzer();
        const auto sample = a.analyze(solidFrame(10, 10, 10), false);
        ASSERT_TRUE(sample) << c.name;
        EXPECT_EQ(sample->otherFace, c.otherFace) << c.name;
        ASSERT_EQ(script->landmarkBoxes.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(script->landmarkBoxes[0].x, c.chosenX) << c.name;
        EXPECT_DOUBLE_EQ(sample->center.x, c.chosenX + 0.15) << c.name;
        EXPECT_DOUBLE_EQ(sample->width, 0.3) << c.name;
    }
}

// Without embedding, neither the model nor the rectangle request runs, yet glare, eye openness and
// position are still measured.
TEST_F(FaceAnalyzerTest, WithoutEmbeddingNoModelAndNoOutlineButEverythingElse) {
    script->rectangles.rectangles = {{0.1, 0.1, 0.8, 0.8}};
    FaceAnalyzer a = analyzer();
    const auto sample = a.analyze(solidFrame(255, 255, 255), false);
    ASSERT_TRUE(sample);
    EXPECT_FALSE(sample->embedding);
    EXPECT_FALSE(sample->outline);
    EXPECT_EQ(script->modelCalls, 0);
    EXPECT_EQ(script->rectangleCalls, 0);
    EXPECT_FLOAT_EQ(sample->glare, 1.0f) << "a white face box";
    // The drawn eye is 10 px high and 30 px wide, so its openness is about 10 / 30 ≈ 0.333.
    EXPECT_NEAR(sample->eyeOpenness, 10.0 / 30.0, 0.005) << "the drawn face is close to the template";
    // The centre y is 0.3 + 0.5 / 2 = 0.55 for the default box.
    EXPECT_DOUBLE_EQ(sample->center.y, 0.55);

    const auto embedded = a.analyze(solidFrame(255, 255, 255), true);
    ASSERT_TRUE(embedded && embedded->embedding && embedded->outline);
    // The expected embedding has unit length: 0.6² + 0.8² = 0.36 + 0.64 = 1.
    EXPECT_EQ(*embedded->embedding, (std::vector<float>{0.6f, 0.8f})) << "unit length";
    EXPECT_FLOAT_EQ(*embedded->outline, 1.0f);
}

TEST_F(FaceAnalyzerTest, EyesAndNoseAreMeasuredInTheAlignedFrame) {
    FaceAnalyzer a = analyzer();
    const auto upright = a.analyze(solidFrame(10, 10, 10), false);
    ASSERT_TRUE(upright);

    // Tilting and moving closer changes every image coordinate but nothing
    // in the aligned frame.
    DrawnFace tilted;
    // 0.35 rad of tilt and 1.6 times the size move every landmark in the image; the aligned
    // measurements must not change.
    tilted.tilt = 0.35;
    tilted.scale = 1.6;
    script->landmarks = tilted.landmarks();
    const auto turned = a.analyze(solidFrame(10, 10, 10), false);
    ASSERT_TRUE(turned);
    EXPECT_NEAR(turned->eyeOpenness, upright->eyeOpenness, 1e-5);
    EXPECT_NEAR(turned->nose.x, upright->nose.x, 1e-6);
    EXPECT_NEAR(turned->nose.y, upright->nose.y, 1e-6);

    // The pupils land on the template; the nose sits between them, lower.
    EXPECT_NEAR(upright->nose.x, (38.2946 + 73.5318) / 2, 1.0);
    EXPECT_GT(upright->nose.y, 51.7);

    DrawnFace closed;
    closed.eyeHeight = 4;
    script->landmarks = closed.landmarks();
    const auto shut = a.analyze(solidFrame(10, 10, 10), false);
    ASSERT_TRUE(shut);
    // Shrinking the drawn lid gap to 4 brings openness down to about 4 / 30 ≈ 0.133.
    EXPECT_NEAR(shut->eyeOpenness, 4.0 / 30.0, 0.005);
}

TEST_F(FaceAnalyzerTest, ModelInputIsTheAlignedCropOfTheFace) {
    // The pupils and mouth corners already sit on the template, so the crop
    // is the frame's top-left 112 x 112 pixels, planes red, green, blue
    // (bright enough on average to be left unlifted).
    const auto& t = FaceAnalyzer::alignmentTemplate();
    // Converts template pixel coordinates into the normalised, y-flipped coordinates the landmarks
    // use, so each template point is given as itself and the alignment maps frame pixels straight
    // onto the crop.
    const auto at = [&](Point p) { return Point{p.x / W, 1 - p.y / H}; };
    script->landmarks.leftPupil = std::vector<Point>{at(t[0])};
    script->landmarks.rightPupil = std::vector<Point>{at(t[1])};
    // t[3] and t[2] are the outermost lip points, with (56, 95) between them.
    script->landmarks.outerLips = std::vector<Point>{at(t[3]), at({56, 95}), at(t[2])};
    FaceAnalyzer a = analyzer();
    const Frame frame = paintedFrame(W, H, [](int x, int y, std::uint8_t* p) {
        // Blue holds x, green holds y, red is 255 and alpha is 0. With planes ordered red, green,
        // blue, plane 0 reads 255, plane 1 reads the row and plane 2 reads the column.
        p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 255, p[3] = 0;
    });
    ASSERT_TRUE(a.analyze(frame, true));
    ASSERT_TRUE(script->lastModelInput);
    const std::vector<float>& input = *script->lastModelInput;
    // Three planes of 112 × 112 = 12544 floats each, so green starts at 12544 and blue at 25088.
    ASSERT_EQ(input.size(), 3u * 112 * 112);
    for (int r : {0, 37, 111})
        for (int c : {0, 50, 111}) {
            EXPECT_NEAR(input[static_cast<std::size_t>(r * 112 + c)], 255, 1e-3) << "red " << r << "," << c;
            EXPECT_NEAR(input[static_cast<std::size_t>(12544 + r * 112 + c)], r, 1e-3) << "green " << r << "," << c;
            EXPECT_NEAR(input[static_cast<std::size_t>(25088 + r * 112 + c)], c, 1e-3) << "blue " << r << "," << c;
        }
}

TEST(FaceAnalyzerCrop, InterpolatesBetweenPixelsAndClampsAtTheEdges) {
    const Frame frame = paintedFrame(4, 3, [](int x, int y, std::uint8_t* p) {
        // Green and red keep the mean above the dim-face lift.
        p[0] = static_cast<std::uint8_t>(10 * x + 100 * y), p[1] = p[2] = 250, p[3] = 255;
    });
    // Half a pixel in from the top left: the mean of the four neighbours.
    const auto half = FaceAnalyzer::crop(frame, {1, 0, -0.5, -0.5});
    ASSERT_TRUE(half);
    EXPECT_NEAR((*half)[25088], 55, 1e-4);
    // Far outside the frame, clamped to the last full cell's corner.
    EXPECT_NEAR((*half)[25088 + 111 * 112 + 111], 10 * 2 + 100 * 1, 1e-4);

    // No pixel data, or an all-zero transform, yields no crop.
    EXPECT_FALSE(FaceAnalyzer::crop(Frame(4, 3, 16, nullptr), {}));
    EXPECT_FALSE(FaceAnalyzer::crop(frame, {0, 0, 0, 0})) << "a transform that maps everything to one point";
}

// Dim crops are scaled up towards a mean of 110, by at most three times and with each value capped
// at 255. A mean of 50 gives factor 2.2; a mean of 20 would need 5.5 but gets 3. Means of 120, and
// means near zero such as 0.5, are left as they are.
TEST(FaceAnalyzerCrop, LiftsDimFacesAtMostThreefold) {
    struct Case {
        const char* name;
        std::function<std::uint8_t(int column)> value;
        std::function<float(int column)> expected;
    };
    const std::vector<Case> cases{
        {"mean 50 is lifted to 110", [](int) { return 50; }, [](int) { return 110.0f; }},
        {"mean 20 is tripled, not multiplied by 5.5", [](int) { return 20; }, [](int) { return 60.0f; }},
        {"mean 120 is left alone", [](int) { return 120; }, [](int) { return 120.0f; }},
        {"mean 0.5 is left alone", [](int c) { return c % 2; }, [](int c) { return static_cast<float>(c % 2); }},
        {"a lifted value is capped at 255", [](int c) { return c % 10 == 0 ? 250 : 0; },
         [](int c) { return c % 10 == 0 ? 255.0f : 0.0f; }},
    };
    for (const Case& c : cases) {
        const Frame frame =
            paintedFrame(120, 120, [&](int x, int, std::uint8_t* p) { p[0] = p[1] = p[2] = c.value(x), p[3] = 255; });
        // With the default transform, crop column c reads frame column c, which the per-column
        // expectations assume; row 5 is checked in each of the three planes.
        const auto input = FaceAnalyzer::crop(frame, {});
        ASSERT_TRUE(input) << c.name;
        for (int k = 0; k < 3; ++k)
            for (int col : {0, 1, 10, 57})
                EXPECT_FLOAT_EQ((*input)[static_cast<std::size_t>(k * 12544 + 5 * 112 + col)], c.expected(col))
                    << c.name << " column " << col;
    }
}

// Four points mapped exactly by a known similarity (scale 1.2, angle 0.3, shift (15, -7)) must
// give back a = 1.2 cos 0.3, b = 1.2 sin 0.3 and the shift.
TEST(FaceAnalyzerGeometry, FitRecoversARotationScaleAndShift) {
    const Similarity truth{1.2 * std::cos(0.3), 1.2 * std::sin(0.3), 15, -7};
    std::vector<Point> from{{10, 20}, {50, 22}, {15, 70}, {45, 71}};
    std::vector<Point> to;
    for (const Point& p : from) to.push_back(truth.apply(p));
    const Similarity fit = Similarity::fit(from, to);
    EXPECT_NEAR(fit.a, truth.a, 1e-9);
    EXPECT_NEAR(fit.b, truth.b, 1e-9);
    EXPECT_NEAR(fit.tx, truth.tx, 1e-9);
    EXPECT_NEAR(fit.ty, truth.ty, 1e-9);

    // Fitting the template to itself gives the identity: a = 1, b = 0 and no shift.
    const Similarity identity = Similarity::fit(FaceAnalyzer::alignmentTemplate(), FaceAnalyzer::alignmentTemplate());
    EXPECT_NEAR(identity.a, 1, 1e-12);
    EXPECT_NEAR(identity.b, 0, 1e-12);
    EXPECT_NEAR(identity.tx, 0, 1e-9);
    EXPECT_NEAR(identity.ty, 0, 1e-9);
}

// The ratio is bounding-box height over width, with 0 for no points or zero width; points spanning
// x 0 to 4 and y 1 to 3 give 2 / 4 = 0.5.
TEST(FaceAnalyzerGeometry, AspectIsHeightOverWidthOrZero) {
    EXPECT_FLOAT_EQ(FaceAnalyzer::aspect({}), 0);
    EXPECT_FLOAT_EQ(FaceAnalyzer::aspect({{3, 1}, {3, 9}, {3, 4}}), 0) << "all on one x";
    EXPECT_FLOAT_EQ(FaceAnalyzer::aspect({{0, 1}, {4, 2}, {2, 3}}), 0.5f);
}

// Warming runs detection, the rectangle request and the model once each, asks for landmarks on the
// scripted 0.4-wide box, and records no miss.
TEST_F(FaceAnalyzerTest, WarmRunsEveryModelOnce) {
    FaceAnalyzer a = analyzer();
    a.warm();
    EXPECT_EQ(script->detectCalls, 1);
    EXPECT_EQ(script->rectangleCalls, 1);
    EXPECT_EQ(script->modelCalls, 1);
    ASSERT_EQ(script->landmarkBoxes.size(), 1u);
    EXPECT_DOUBLE_EQ(script->landmarkBoxes[0].width, 0.4);
    EXPECT_TRUE(a.lastMiss().empty()) << "warming is not a miss";
}

}  // namespace
