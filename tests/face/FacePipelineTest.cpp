// The real analyzer (detector, landmarks, rectangle finder, embedding model)
// on the shared photos and clip.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/face/FaceAnalyzer.h"
#include "platform/linux/CvFrame.h"
#include "platform/linux/MediaFiles.h"
#include "tests/support/SharedFaces.h"

namespace {

// Sums products over the shorter of the two lengths, so extra entries in a longer embedding are
// ignored. The pipeline test checks that each embedding has length 1, which makes this the cosine
// between them, from -1 to 1.
float dot(const Embedding& a, const Embedding& b) {
    float sum = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += a[i] * b[i];
    return sum;
}

// at() throws std::out_of_range if the person has fewer photos. An unreadable image gives an empty
// Mat, which callers assert against. clone gives the result its own pixels, which outlive the
// frame and lock that end here.
cv::Mat photo(const std::string& person, int index) {
    const auto frame = MediaFiles::readImage(SharedFaces::photosOf(person).at(static_cast<std::size_t>(index)));
    if (!frame) return {};
    const Frame::ReadLock lock(*frame);
    return matView(*frame, lock).clone();
}

// Places images on a 640 x 480 grey frame: each at its top-left corner,
// scaled to the given width.
struct Composer {
    cv::Mat canvas = cv::Mat(480, 640, CV_8UC4, cv::Scalar(70, 70, 70, 255));

    // Scales both axes by width over the image's columns, so the aspect ratio is kept: a 560 x 700
    // photo placed 280 wide becomes 280 x 350. The result must fit inside the canvas at (x, y), or
    // OpenCV rejects the sub-region canvas(where).
    cv::Rect place(const cv::Mat& image, int x, int y, int width) {
        cv::Mat scaled;
        const double s = static_cast<double>(width) / image.cols;
        cv::resize(image, scaled, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        const cv::Rect where(x, y, scaled.cols, scaled.rows);
        scaled.copyTo(canvas(where));
        return where;
    }
    // Covers the whole frame with the image, cut to 4:3 from `top` (a
    // fraction of the spare height), so that no edge of the photo shows.
    void cover(const cv::Mat& image, double top) {
        // The larger ratio makes both sides at least 640 x 480: a 500 x 600 photo scales by
        // max(1.28, 0.8) = 1.28 to 640 x 768. With top 0, rows 0 to 479 are kept and the columns
        // are centred.
        const double s = std::max(640.0 / image.cols, 480.0 / image.rows);
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        scaled(cv::Rect((scaled.cols - 640) / 2, static_cast<int>((scaled.rows - 480) * top), 640, 480)).copyTo(canvas);
    }
    // A face box of a sample in pixels, grown by `factor` about its centre.
    static cv::Rect around(const FaceSample& s, double factor) {
        // Sample coordinates are fractions of the frame with y counted from the bottom, hence 1 -
        // center.y for pixel rows. The side takes the width in frame widths for both axes, so
        // width 0.25 grown by 1.6 gives a 256-pixel square.
        const double w = s.width * 640 * factor;
        return cv::Rect(static_cast<int>(s.center.x * 640 - w / 2), static_cast<int>((1 - s.center.y) * 480 - w / 2),
                        static_cast<int>(w), static_cast<int>(w));
    }
    // The clone gives each frame its own pixels, so painting on the canvas afterwards leaves
    // frames already built unchanged.
    Frame frame() const { return frameFromMat(canvas.clone()); }
};

class FacePipeline : public ::testing::Test {
protected:
    // One analyzer serves every test in the suite. When the shared faces directory is empty none
    // is built, and each test's SetUp runs REQUIRE_SHARED_FACES before using it.
    static void SetUpTestSuite() {
        if (SharedFaces::dir().empty()) return;
        analyzer = std::make_unique<FaceAnalyzer>(VEYRA_TEST_RESOURCES, platformFaceVision(VEYRA_TEST_RESOURCES));
    }
    static void TearDownTestSuite() { analyzer.reset(); }
    void SetUp() override { REQUIRE_SHARED_FACES(); }

    static std::unique_ptr<FaceAnalyzer> analyzer;
};
std::unique_ptr<FaceAnalyzer> FacePipeline::analyzer;

TEST_F(FacePipeline, PhotosOfOnePersonMatchAndPhotosOfOthersDoNot) {
    struct Seen {
        std::string person, file;
        Embedding embedding;
    };
    std::vector<Seen> seen;
    std::vector<std::string> misses;
    for (const std::string& person : SharedFaces::people()) {
        for (const auto& file : SharedFaces::photosOf(person)) {
            const auto frame = MediaFiles::readImage(file);
            ASSERT_TRUE(frame) << file;
            // With true passed, the test requires an embedding on every sample. A photo where
            // analysis fails is recorded with the analyzer's reason rather than failing at once.
            const auto sample = analyzer->analyze(*frame, true);
            if (!sample) {
                misses.push_back(file.filename().string() + ": " + analyzer->lastMiss());
                continue;
            }
            ASSERT_TRUE(sample->embedding);
            double norm = 0;
            for (float v : *sample->embedding) norm += static_cast<double>(v) * v;
            EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4) << file;
            seen.push_back({person, file.filename().string(), *sample->embedding});
        }
    }
    EXPECT_LE(misses.size(), 2u) << ::testing::PrintToString(misses);
    EXPECT_GE(seen.size(), 50u);

    for (const Seen& a : seen) {
        float bestSame = -1;
        for (const Seen& b : seen) {
            if (&a == &b) continue;
            // Each pair is visited in both orders, so every photo gets its own best same-person
            // score. 0.45 is the bar both ways.
            const float score = dot(a.embedding, b.embedding);
            if (a.person == b.person) {
                bestSame = std::max(bestSame, score);
            } else {
                EXPECT_LT(score, 0.45f) << a.file << " against " << b.file;
            }
        }
        // A person with only one usable photo has nothing to match against.
        if (bestSame > -1) {
            EXPECT_GE(bestSame, 0.45f) << a.file;
        }
    }
}

TEST_F(FacePipeline, ASecondFaceCountsOnlyWhenItIsWideEnough) {
    const cv::Mat owner = photo("leonard", 0), other = photo("penny", 0);
    ASSERT_FALSE(owner.empty());
    ASSERT_FALSE(other.empty());

    Composer far;
    // The owner is 280 wide on the left and the other face only 70 wide in the bottom-right
    // corner. Starting at y 340, its scaled height must stay within 140 rows to fit.
    far.place(owner, 60, 40, 280);
    far.place(other, 500, 340, 70);
    const auto oneWide = analyzer->analyze(far.frame(), false);
    ASSERT_TRUE(oneWide) << analyzer->lastMiss();
    EXPECT_FALSE(oneWide->otherFace);
    EXPECT_LT(oneWide->center.x, 0.5) << "the wider face is the one analysed";

    Composer near;
    // Two 280-wide faces side by side, spanning x 20 to 300 and x 330 to 610.
    near.place(owner, 20, 60, 280);
    near.place(other, 330, 60, 280);
    const auto twoWide = analyzer->analyze(near.frame(), false);
    ASSERT_TRUE(twoWide) << analyzer->lastMiss();
    EXPECT_TRUE(twoWide->otherFace);
}

TEST_F(FacePipeline, TheStageClipHasFramesWithFacesTooSmallAndFramesWithNone) {
    std::map<std::string, int> misses;
    int frames = 0;
    ASSERT_TRUE(MediaFiles::forEachFrame(SharedFaces::dir() / "clips" / "stage_clip.mp4", [&](int, const Frame& frame) {
        ++frames;
        if (!analyzer->analyze(frame, false)) ++misses[analyzer->lastMiss()];
        return true;
    }));
    EXPECT_GT(frames, 250);
    EXPECT_GT(misses["face too small"], 0) << ::testing::PrintToString(misses);
    EXPECT_GT(misses["no face"], 0) << ::testing::PrintToString(misses);
}

TEST_F(FacePipeline, APhotoHeldUpInABrightBezelShowsAnOutline) {
    const cv::Mat owner = photo("obama", 0);
    ASSERT_FALSE(owner.empty());

    Composer scene;
    scene.cover(owner, 0);
    const auto free = analyzer->analyze(scene.frame(), true);
    ASSERT_TRUE(free) << analyzer->lastMiss();
    ASSERT_TRUE(free->outline);
    EXPECT_LT(*free->outline, 0.6f);

    // The lit edge of a tablet around the face, half as wide again.
    cv::rectangle(scene.canvas, Composer::around(*free, 1.6), cv::Scalar(245, 245, 245, 255), 10);
    const auto replay = analyzer->analyze(scene.frame(), true);
    ASSERT_TRUE(replay) << analyzer->lastMiss();
    ASSERT_TRUE(replay->outline);
    EXPECT_GE(*replay->outline, 0.6f);
}

TEST_F(FacePipeline, AWhitePatchOnTheFaceShowsGlare) {
    const cv::Mat owner = photo("obama", 0);
    ASSERT_FALSE(owner.empty());
    Composer scene;
    scene.cover(owner, 0);
    const auto before = analyzer->analyze(scene.frame(), false);
    ASSERT_TRUE(before) << analyzer->lastMiss();
    EXPECT_LT(before->glare, 0.03f);

    // A reflection across the forehead, inside the face box.
    const cv::Rect face = Composer::around(*before, 1.0);
    // On a 200-pixel face box the band starts at x + 40, y + 10 and is 120 wide and 33 tall.
    cv::rectangle(scene.canvas,
                  cv::Rect(face.x + face.width / 5, face.y + face.height / 20, face.width * 3 / 5, face.height / 6),
                  cv::Scalar(255, 255, 255, 255), cv::FILLED);
    const auto after = analyzer->analyze(scene.frame(), false);
    ASSERT_TRUE(after) << analyzer->lastMiss();
    EXPECT_GE(after->glare, 0.03f);
}

}  // namespace
