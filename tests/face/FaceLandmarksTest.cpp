// The landmark backend: our walk of dlib's shape model against dlib's own,
// the box the mean face fills, and what the HOG box found near a badly
// framed face, or the second look at it, buys (eyes placed as from the HOG
// box, blinks as deep as the plain dlib pipeline sees them).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "app/face/FaceAnalyzer.h"
#include "platform/linux/CvFrame.h"
#include "platform/linux/DlibLandmarkDetector.h"
#include "platform/linux/DlibShapeModel.h"
#include "platform/linux/MediaFiles.h"
#include "tests/support/SharedFaces.h"
#include "tools/clips/FaceClips.h"
#include "tools/clips/PlainDlib.h"

namespace {

using Box = DlibShapeModel::Box;

// Loaded once: each model is a hundred megabytes.
struct Models {
    DlibShapeModel ours{DlibLandmarkDetector::defaultModel};
    dlib::shape_predictor theirs;
    Models() { dlib::deserialize(DlibLandmarkDetector::defaultModel) >> theirs; }
};
Models& models() {
    static Models m;
    return m;
}

// Blurred noise with a few bright and dark blobs: enough texture for every
// tree to take both branches somewhere.
cv::Mat texturedGrey() {
    cv::Mat noise(480, 640, CV_8U);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(), 3);
    for (int i = 0; i < 12; ++i)
        cv::circle(noise, cv::Point(rng.uniform(0, 640), rng.uniform(0, 480)), rng.uniform(10, 60),
                   cv::Scalar(rng.uniform(0, 2) * 255), cv::FILLED);
    return noise;
}

TEST(DlibShapeModel, WalksTheTreesAsDlibDoes) {
    const cv::Mat grey = texturedGrey();
    struct Case {
        const char* name;
        Box box;
    } cases[] = {
        {"in the middle", {220, 140, 420, 340}},
        {"small", {300, 200, 340, 240}},
        {"hanging off the top left", {-60, -40, 140, 160}},
        {"hanging off the bottom right", {540, 380, 740, 580}},
        {"taller than wide", {250, 100, 370, 380}},
    };
    for (const Case& c : cases) {
        const std::vector<cv::Point2f> ours = models().ours.predict(grey, c.box);
        const dlib::full_object_detection theirs = models().theirs(
            dlib::cv_image<unsigned char>(grey), dlib::rectangle(c.box.left, c.box.top, c.box.right, c.box.bottom));
        ASSERT_EQ(ours.size(), theirs.num_parts()) << c.name;
        int differ = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            // dlib rounds its points to whole pixels; ours keep the fraction.
            const double dx = std::floor(ours[i].x + 0.5) - static_cast<double>(theirs.part(i).x());
            const double dy = std::floor(ours[i].y + 0.5) - static_cast<double>(theirs.part(i).y());
            EXPECT_LE(std::hypot(dx, dy), 1.5) << c.name << ", point " << i;
            differ += dx != 0 || dy != 0;
        }
        // A rounding that lands the other way may move a point by a pixel,
        // never many of them.
        EXPECT_LE(differ, 3) << c.name;
    }
}

TEST(DlibShapeModel, FindsTheBoxOfTheMeanFaceFromItsSteadyPoints) {
    const DlibShapeModel& model = models().ours;
    std::vector<int> all, steady;
    for (int i = 0; i < model.parts(); ++i) {
        all.push_back(i);
        if (i < 36 || i > 47) steady.push_back(i);
    }
    const Box boxes[] = {{100, 80, 300, 280}, {-20, 10, 60, 90}, {333, 217, 512, 396}};
    for (const Box& box : boxes) {
        std::vector<cv::Point2f> face = model.meanFace(box);
        const Box found = model.meanFaceBox(face, all);
        EXPECT_NEAR(found.left, box.left, 1) << box.left;
        EXPECT_NEAR(found.top, box.top, 1) << box.left;
        EXPECT_NEAR(found.right, box.right, 1) << box.left;
        EXPECT_NEAR(found.bottom, box.bottom, 1) << box.left;

        // Closed eyes move only the points the steady set leaves out.
        const float drop = 0.2f * static_cast<float>(box.right - box.left);
        for (int i = 36; i <= 47; ++i) face[static_cast<std::size_t>(i)].y += drop;
        const Box closed = model.meanFaceBox(face, steady);
        EXPECT_NEAR(closed.top, box.top, 1) << box.left;
        EXPECT_NEAR(closed.bottom, box.bottom, 1) << box.left;
        EXPECT_GT(std::abs(model.meanFaceBox(face, all).top - box.top), 1) << "the eyes would have pulled the box";
    }
    EXPECT_GT(model.meanFaceBox({}, all).left, model.meanFaceBox({}, all).right) << "no points, no box";
}

class FaceLandmarksOnPhotos : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SHARED_FACES(); }

    static std::filesystem::path photo(const std::string& person, const std::string& stem) {
        for (const auto& file : SharedFaces::photosOf(person))
            if (file.stem() == stem) return file;
        return {};
    }
};

// The eyes' points, in pixels of the frame.
std::vector<cv::Point2d> eyes(const FaceLandmarks& regions, const cv::Size& size) {
    std::vector<cv::Point2d> points;
    for (const auto* region : {&regions.leftEye, &regions.rightEye})
        if (*region)
            for (const Point& p : **region) points.emplace_back(p.x * size.width, (1 - p.y) * size.height);
    return points;
}

// The eyes' points of dlib's own predictor on `box`, in its whole pixels.
std::vector<cv::Point2d> plainEyes(const cv::Mat& grey, const dlib::rectangle& box) {
    const dlib::full_object_detection plain = models().theirs(dlib::cv_image<unsigned char>(grey), box);
    std::vector<cv::Point2d> points;
    for (unsigned long i = 36; i < 48; ++i) points.emplace_back(plain.part(i).x(), plain.part(i).y());
    return points;
}

// How far the farthest point is from where it should be; far beyond any
// face when the counts differ.
double farthest(const std::vector<cv::Point2d>& seen, const std::vector<cv::Point2d>& expected) {
    double worst = seen.size() == expected.size() ? 0 : 1e9;
    for (std::size_t i = 0; i < seen.size() && i < expected.size(); ++i)
        worst = std::max(worst, cv::norm(seen[i] - expected[i]));
    return worst;
}

TEST_F(FaceLandmarksOnPhotos, ABadlyFramedFaceGetsTheEyesItWouldGetFromAHogBox) {
    DlibLandmarkDetector refined(DlibLandmarkDetector::defaultModel, DlibLandmarkDetector::Framing::refined);
    DlibLandmarkDetector detected(DlibLandmarkDetector::defaultModel, DlibLandmarkDetector::Framing::detected);
    DlibLandmarkDetector asGiven(DlibLandmarkDetector::defaultModel, DlibLandmarkDetector::Framing::asGiven);
    dlib::frontal_face_detector hog = dlib::get_frontal_face_detector();

    // Moved and reshaped the ways another detector's boxes differ.
    struct Distortion {
        const char* name;
        double dx, dy, width, height;  // shares of the HOG box
    } distortions[] = {
        {"taller and narrower", 0, -0.05, 0.9, 1.2},
        {"to the right and down", 0.08, 0.08, 1, 1},
        {"larger", 0, 0, 1.2, 1.2},
        {"smaller", 0, 0.03, 0.85, 0.85},
    };
    for (const auto& [person, stem] : {std::pair{"stuart", "stuart2"}, std::pair{"penny", "penny1"},
                                       std::pair{"obama", "obama1"}, std::pair{"amy", "amy1"}}) {
        const auto frame = MediaFiles::readImage(photo(person, stem));
        ASSERT_TRUE(frame) << stem;
        const Frame::ReadLock lock(*frame);
        cv::Mat grey;
        cv::cvtColor(matView(*frame, lock), grey, cv::COLOR_BGRA2GRAY);
        const std::vector<dlib::rectangle> found = hog(dlib::cv_image<unsigned char>(grey));
        ASSERT_FALSE(found.empty()) << stem;
        const dlib::rectangle r = found.front();
        const double W = grey.cols, H = grey.rows;
        const auto normalised = [&](double left, double top, double width, double height) {
            return NormalizedRect{left / W, 1 - (top + height) / H, width / W, height / H};
        };
        const double side = static_cast<double>(r.width());
        const std::vector<cv::Point2d> truth =
            eyes(asGiven.landmarks(*frame, normalised(r.left(), r.top(), r.width(), r.height())), grey.size());
        ASSERT_EQ(truth.size(), 12u) << stem;
        const std::vector<cv::Point2d> plain = plainEyes(grey, r);

        for (const Distortion& d : distortions) {
            const double width = d.width * side, height = d.height * side;
            const double cx = r.left() + side / 2 + d.dx * side, cy = r.top() + side / 2 + d.dy * side;
            const NormalizedRect box = normalised(cx - width / 2, cy - height / 2, width, height);
            const auto worstOf = [&](DlibLandmarkDetector& detector, const std::vector<cv::Point2d>& expected) {
                return farthest(eyes(detector.landmarks(*frame, box), grey.size()), expected);
            };
            // An eye is about a fifth of the box wide; its opening a third of that.
            EXPECT_LT(worstOf(refined, truth), 0.02 * side) << stem << ", " << d.name << ", refitted";
            // The HOG detector near the box finds the whole frame's box
            // itself, so the points are dlib's very points.
            EXPECT_LT(worstOf(detected, plain), 1e-6) << stem << ", " << d.name << ", HOG box found nearby";
        }
    }
}

// The patches of the pyramid that the nearby search makes must be the whole
// frame's wherever the face sits: against an edge, where a window may stand
// partly outside the frame, and at sizes that put the box on the pyramid's
// first or last levels.
TEST_F(FaceLandmarksOnPhotos, FindsTheWholeFramesHogBoxWhereverTheFaceSits) {
    DlibLandmarkDetector detected(DlibLandmarkDetector::defaultModel, DlibLandmarkDetector::Framing::detected);
    dlib::frontal_face_detector hog = dlib::get_frontal_face_detector();
    struct Placement {
        const char* name;
        double side;         // the HOG box's side in the 640 x 480 frame
        cv::Point2d centre;  // ... and where its centre lands
    } placements[] = {
        {"in the middle", 180, {320, 240}},
        {"against the left edge", 180, {95, 240}},
        {"against the top right corner", 160, {560, 85}},
        {"small, on the pyramid's first levels", 70, {300, 200}},
        {"filling the frame, on a level smaller than a window", 440, {320, 262}},
    };
    for (const auto& [person, stem] : {std::pair{"stuart", "stuart2"}, std::pair{"penny", "penny1"},
                                       std::pair{"obama", "obama1"}, std::pair{"amy", "amy1"}}) {
        const auto photoFrame = MediaFiles::readImage(photo(person, stem));
        ASSERT_TRUE(photoFrame) << stem;
        cv::Mat source;
        {
            const Frame::ReadLock lock(*photoFrame);
            source = matView(*photoFrame, lock).clone();
        }
        cv::Mat sourceGrey;
        cv::cvtColor(source, sourceGrey, cv::COLOR_BGRA2GRAY);
        const std::vector<dlib::rectangle> inPhoto = hog(dlib::cv_image<unsigned char>(sourceGrey));
        ASSERT_FALSE(inPhoto.empty()) << stem;
        const dlib::rectangle original = inPhoto.front();
        const cv::Point2d face((original.left() + original.right()) / 2.0, (original.top() + original.bottom()) / 2.0);

        int matched = 0;
        for (const Placement& p : placements) {
            const double scale = p.side / static_cast<double>(original.width());
            const cv::Matx23d place(scale, 0, p.centre.x - scale * face.x, 0, scale, p.centre.y - scale * face.y);
            cv::Mat image;
            cv::warpAffine(source, image, place, cv::Size(640, 480), cv::INTER_AREA, cv::BORDER_CONSTANT,
                           cv::Scalar(90, 90, 90, 255));
            cv::Mat grey;
            cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
            const std::vector<dlib::rectangle> found = hog(dlib::cv_image<unsigned char>(grey));
            if (found.empty()) continue;  // placed where HOG itself no longer sees it: nothing to match
            const dlib::rectangle r = found.front();
            // Handed a box a little off, as the fast detector's are.
            const double side = static_cast<double>(r.width());
            const double left = r.left() + 0.08 * side, top = r.top() + 0.05 * side, width = 0.9 * side;
            const FaceLandmarks seen = detected.landmarks(
                frameFromMat(image), {left / 640, 1 - (top + width) / 480, width / 640, width / 480});
            const std::vector<cv::Point2d> eyesSeen = eyes(seen, grey.size());
            ASSERT_EQ(eyesSeen.size(), 12u) << stem << ", " << p.name;
            EXPECT_LT(farthest(eyesSeen, plainEyes(grey, r)), 1e-6) << stem << ", " << p.name;
            ++matched;
        }
        EXPECT_EQ(matched, std::size(placements)) << stem;
    }
}

TEST_F(FaceLandmarksOnPhotos, ALidWarpBlinkLooksAsDeepAsToThePlainDlibPipeline) {
    FaceAnalyzer veyra(VEYRA_TEST_RESOURCES, platformFaceVision(VEYRA_TEST_RESOURCES));
    FaceAnalyzer plain(VEYRA_TEST_RESOURCES, FaceClips::plainDlib(VEYRA_TEST_RESOURCES));
    const FaceClips::Generator generator(VEYRA_TEST_RESOURCES);

    // Faces on which the plain pipeline sees the full blink clearly (well
    // past the blink detector's 35 %): Veyra must see it past that too.
    for (const auto& [person, stem] : {std::pair{"stuart", "stuart2"}, std::pair{"penny", "penny1"},
                                       std::pair{"alex_lacamoire", "alex_lacamoire1"}, std::pair{"biden", "biden1"}}) {
        const auto portrait = generator.portrait(photo(person, stem), 0.34);
        ASSERT_TRUE(portrait) << stem;
        std::vector<cv::Mat> clip;
        for (const FaceClips::Pose& pose : FaceClips::blinkClip(1.0))
            clip.push_back(FaceClips::moved(portrait->posed(pose), pose.move));
        const auto ours = FaceClips::blinkDip(veyra, clip);
        const auto theirs = FaceClips::blinkDip(plain, clip);
        ASSERT_TRUE(ours && theirs) << stem;
        EXPECT_GT(theirs->dip, 0.4) << stem << ": the clip is no clear blink";
        EXPECT_GT(ours->dip, 0.35) << stem << " (plain pipeline " << theirs->dip << ")";
        EXPECT_GE(ours->dip, 0.8 * theirs->dip) << stem;
    }
}

}  // namespace
