#pragma once

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

// dlib's 68-point shape predictor model, read from its own file and walked
// by our own code: the trees' leaves are laid out end to end so that adding
// them up vectorises, which makes a face several times cheaper than dlib's
// own walk. The points keep their fractions of a pixel; whoever needs
// dlib's whole pixels rounds them.
class DlibShapeModel {
public:
    struct Box {
        long left, top, right, bottom;  // pixels, inclusive, as dlib's rectangle
    };

    // Throws VeyraError when the file is missing or is not such a model.
    explicit DlibShapeModel(const std::filesystem::path& file);

    // The shape's points in `grey`'s pixels for the face in `box`; the same
    // walk as dlib's, with the same pixels read.
    std::vector<cv::Point2f> predict(const cv::Mat& grey, const Box& box) const;

    // The box in which the model's mean face would lie on `points`, by
    // least squares over the points whose indices are in `chosen` (a square
    // box: the model was trained on the square boxes of dlib's HOG detector).
    Box meanFaceBox(const std::vector<cv::Point2f>& points, const std::vector<int>& chosen) const;

    // The model's mean face laid in `box`: where the walk starts.
    std::vector<cv::Point2f> meanFace(const Box& box) const;

    int parts() const { return parts_; }

private:
    struct Cascade {
        std::vector<int> anchors;                  // shape point each feature pixel hangs on
        std::vector<cv::Point2f> deltas;           // ... and its offset from it, in mean-shape space
        std::vector<int> splitFirst, splitSecond;  // per tree, `splitsPerTree` each
        std::vector<float> thresholds;
        std::vector<float> leaves;  // per tree, `leavesPerTree` vectors of 2 x parts
    };

    int parts_ = 0;
    int splitsPerTree_ = 0;
    int leavesPerTree_ = 0;
    std::vector<float> mean_;  // x0 y0 x1 y1 ..., in box units (0...1)
    std::vector<Cascade> cascades_;
};
