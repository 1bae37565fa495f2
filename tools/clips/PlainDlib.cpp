/*
 * Builds the plain dlib backends that the face analyzer is measured against, and measures how deep
 * a lid-warp blink looks through an analyzer. HogFaces and PlainLandmarks adapt dlib's HOG
 * detector and 68-point shape predictor to the analyzer's detector interfaces. Each takes a grey
 * copy of the frame and converts between dlib's top-left pixel boxes and points and the
 * interfaces' normalized coordinates, whose y runs upward. blinkClip builds the poses of one
 * blink, and blinkDip feeds the frames rendered from them to an analyzer one at a time.
 */
#include "tools/clips/PlainDlib.h"

#include <algorithm>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "app/core/VeyraError.h"
#include "platform/linux/CvFrame.h"
#include "platform/linux/DlibLandmarkDetector.h"
#include "platform/linux/OpenCvEmbeddingModel.h"
#include "platform/linux/QuadrilateralFinder.h"

namespace FaceClips {

namespace {

// Converts BGRA to grey while the read lock is held; cvtColor writes into a new Mat, so the grey
// image stays valid after the lock is released. An empty result means the pixels could not be
// reached.
cv::Mat greyOf(const Frame& frame) {
    const Frame::ReadLock lock(frame);
    const cv::Mat image = matView(frame, lock);
    cv::Mat grey;
    if (!image.empty()) cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

class HogFaces : public FaceDetector {
public:
    FaceDetection detectFaces(const Frame& frame) override {
        const cv::Mat grey = greyOf(frame);
        // The empty face list goes with a reason, so callers can tell an unreadable frame from a
        // frame with no face.
        if (grey.empty()) return {{}, std::string("the frame's pixel data cannot be reached")};
        FaceDetection detection;
        const double W = grey.cols, H = grey.rows;
        // dlib boxes are inclusive pixel ranges with y down; each becomes left, bottom measured up
        // from the foot, width and height as shares of the frame. In a 640 x 480 frame, left 100,
        // top 50, right 299 and bottom 249 give 0.15625, 1 - 250/480 ≈ 0.479, 200/640 = 0.3125 and
        // 200/480 ≈ 0.417.
        for (const dlib::rectangle& r : hog_(dlib::cv_image<unsigned char>(grey)))
            detection.faces.push_back({r.left() / W, 1 - (r.bottom() + 1) / H, (r.right() + 1 - r.left()) / W,
                                       (r.bottom() + 1 - r.top()) / H});
        return detection;
    }

private:
    dlib::frontal_face_detector hog_ = dlib::get_frontal_face_detector();
};

class PlainLandmarks : public LandmarkDetector {
public:
    // The predictor is read from the same default model file the platform's landmark detector
    // uses, once, when the object is built.
    PlainLandmarks() { dlib::deserialize(DlibLandmarkDetector::defaultModel) >> predictor_; }

    FaceLandmarks landmarks(const Frame& frame, const NormalizedRect& face) override {
        const cv::Mat grey = greyOf(frame);
        // With no pixels or an empty face box there is nothing to predict on, so no landmarks are
        // given.
        if (grey.empty() || face.isEmpty()) return {};
        const double W = grey.cols, H = grey.rows;
        // Undoes the conversion in HogFaces: for the example box, minX·640 = 100, (1 - maxY)·480 =
        // 50, maxX·640 - 1 = 299 and (1 - minY)·480 - 1 = 249, the original inclusive pixel box.
        const dlib::rectangle box(std::lround(face.minX() * W), std::lround((1 - face.maxY()) * H),
                                  std::lround(face.maxX() * W) - 1, std::lround((1 - face.minY()) * H) - 1);
        const dlib::full_object_detection shape = predictor_(dlib::cv_image<unsigned char>(grey), box);
        // Any shape other than the 68-point layout gives empty landmarks, since regions picks its
        // points by index.
        if (shape.num_parts() != 68) return {};
        return DlibLandmarkDetector::regions([&](std::size_t i) {
            // dlib's whole-pixel coordinates are divided by the frame size as they are, without a
            // half-pixel shift, and y is flipped to run upward.
            return Point{shape.part(i).x() / W, 1 - shape.part(i).y() / H};
        });
    }

private:
    dlib::shape_predictor predictor_;
};

}  // namespace

FaceVisionBackends plainDlib(const std::filesystem::path&, bool wholePixels) {
    FaceVisionBackends backends;
    backends.faces = std::make_unique<HogFaces>();
    // True pairs the HOG box with the predictor's whole-pixel points; false pairs it with the
    // platform's detector framed as given, which keeps fractions of a pixel.
    if (wholePixels)
        backends.landmarks = std::make_unique<PlainLandmarks>();
    else
        backends.landmarks = std::make_unique<DlibLandmarkDetector>(DlibLandmarkDetector::defaultModel,
                                                                    DlibLandmarkDetector::Framing::asGiven);
    backends.rectangles = std::make_unique<QuadrilateralFinder>();
    // Each call builds a fresh model from the given file.
    backends.loadModel = [](const std::filesystem::path& file) -> std::unique_ptr<EmbeddingModel> {
        return std::make_unique<OpenCvEmbeddingModel>(file);
    };
    return backends;
}

// With depth 1, shut 2 and still 4, the blink's closures are 0.45, 0.85, 1, 1, 0.7, 0.3: six
// frames between two stills of four, fourteen poses in all, each given its small move by clip.
std::vector<Pose> blinkClip(double depth, int shut, int still) {
    std::vector<Pose> blink;
    for (double closed : {0.45, 0.85}) blink.push_back({closed * depth, {}, {}});
    for (int i = 0; i < shut; ++i) blink.push_back({depth, {}, {}});
    for (double closed : {0.7, 0.3}) blink.push_back({closed * depth, {}, {}});
    return clip({FaceClips::still(still), blink, FaceClips::still(still)});
}

// Frames with an index below `still` count as before the blink; their highest openness starts from
// 0. Every later frame counts towards the lowest. Frames are analyzed without an embedding.
std::optional<Dip> blinkDip(FaceAnalyzer& analyzer, const std::vector<cv::Mat>& frames, int still) {
    Dip dip;
    std::optional<float> highest, lowest;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::optional<FaceSample> sample = analyzer.analyze(toFrame(frames[i]), false);
        const bool before = static_cast<int>(i) < still;
        if (!sample) {
            ++dip.missed;
            // The peak before the blink is the reference, so a single miss there makes the measure
            // meaningless and gives nothing.
            if (before) return std::nullopt;
            continue;
        }
        std::optional<float>& end = before ? highest : lowest;
        end = before ? std::max(end.value_or(0.0f), sample->eyeOpenness)
                     : std::min(end.value_or(sample->eyeOpenness), sample->eyeOpenness);
    }
    if (!highest || !lowest || !(*highest > 0)) return std::nullopt;
    // For a highest openness of 0.30 and a lowest of 0.12, the dip is 1 - 0.4 = 0.6; a lowest of
    // 0.33 gives -0.1, clamped to 0.
    dip.dip = std::max(0.0, 1 - static_cast<double>(*lowest) / *highest);
    return dip;
}

}  // namespace FaceClips
