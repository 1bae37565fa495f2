#include "platform/linux/DlibLandmarkDetector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "platform/linux/CvFrame.h"

namespace {

// Points that stay where they are when the eyes close (all but the eyes'
// contours), so that the second box, and with it the eyes' landmarks, does
// not follow the lids.
const std::vector<int>& steadyPoints() {
    static const std::vector<int> points = [] {
        std::vector<int> all;
        for (int i = 0; i < 68; ++i)
            if (i < 36 || i > 47) all.push_back(i);
        return all;
    }();
    return points;
}

}  // namespace

DlibLandmarkDetector::DlibLandmarkDetector(const std::filesystem::path& model, Framing framing)
    : model_(model), framing_(framing) {}

FaceLandmarks DlibLandmarkDetector::landmarks(const Frame& frame, const NormalizedRect& face) {
    const Frame::ReadLock lock(frame);
    const cv::Mat image = matView(frame, lock);
    if (image.empty() || face.isEmpty() || model_.parts() != 68) return {};
    const double W = image.cols, H = image.rows;
    const double left = face.minX() * W, right = face.maxX() * W;
    const double top = (1 - face.maxY()) * H, bottom = (1 - face.minY()) * H;

    // Only the neighbourhood of the face is turned grey: the predictor never
    // looks far outside its box, and the whole frame would cost more.
    const double margin = 0.5 * std::max(right - left, bottom - top);
    const cv::Rect area =
        cv::Rect(cv::Point(static_cast<int>(std::floor(left - margin)), static_cast<int>(std::floor(top - margin))),
                 cv::Point(static_cast<int>(std::ceil(right + margin)), static_cast<int>(std::ceil(bottom + margin)))) &
        cv::Rect(0, 0, image.cols, image.rows);
    if (area.empty()) return {};
    cv::Mat grey;
    cv::cvtColor(image(area), grey, cv::COLOR_BGRA2GRAY);
    const DlibShapeModel::Box box{std::lround(left - area.x), std::lround(top - area.y),
                                  std::lround(right - area.x) - 1, std::lround(bottom - area.y) - 1};
    std::vector<cv::Point2f> shape = model_.predict(grey, box);
    // Twice: the first new box is most of the way to the one the model
    // would choose, the second settles it (measured on lid-warp blinks).
    // A first look that went astray (no face in the box at all) may put the
    // mean face anywhere; such a box is not looked at.
    const double given = static_cast<double>(box.right - box.left);
    for (int pass = 0; framing_ == Framing::refined && pass < 2; ++pass) {
        const DlibShapeModel::Box refined = model_.meanFaceBox(shape, steadyPoints());
        const double side = static_cast<double>(refined.right - refined.left);
        if (!(side > 0.5 * given && side < 2 * given) || std::abs(refined.left - box.left) > given ||
            std::abs(refined.top - box.top) > given)
            break;
        shape = model_.predict(grey, refined);
    }
    if (shape.size() != 68) return {};

    return regions([&](std::size_t i) { return Point{(shape[i].x + area.x) / W, 1 - (shape[i].y + area.y) / H}; });
}

FaceLandmarks DlibLandmarkDetector::regions(const std::function<Point(std::size_t)>& point) {
    const auto region = [&](std::size_t first, std::size_t last) {
        std::vector<Point> points;
        for (std::size_t i = first; i <= last; ++i) points.push_back(point(i));
        return points;
    };
    const auto mean = [](const std::vector<Point>& points) {
        Point m;
        for (const Point& p : points) {
            m.x += p.x / static_cast<double>(points.size());
            m.y += p.y / static_cast<double>(points.size());
        }
        return std::vector<Point>{m};
    };

    FaceLandmarks found;
    found.leftEye = region(36, 41);
    found.rightEye = region(42, 47);
    found.leftPupil = mean(*found.leftEye);
    found.rightPupil = mean(*found.rightEye);
    found.outerLips = region(48, 59);
    found.nose = region(27, 35);
    return found;
}
