#include "platform/linux/DlibLandmarkDetector.h"

#include <algorithm>
#include <cmath>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "platform/linux/CvFrame.h"

namespace {

// Points that stay where they are when the eyes close (all but the eyes'
// contours), so that the second box, and with it the eyes' landmarks, does
// not follow the lids.
const std::vector<int>& steadyPoints() {
    // Never destroyed, like every table a running check reads: the process
    // may exit under it.
    static const std::vector<int>* const points = [] {
        auto* all = new std::vector<int>;
        for (int i = 0; i < 68; ++i)
            if (i < 36 || i > 47) all->push_back(i);
        return all;
    }();
    return *points;
}

}  // namespace

// dlib's HOG face detector, run only where the given box says the face is:
// on the few levels of the whole frame's pyramid whose window is about the
// box's size, and on each only on a patch around the box whose corner sits
// on the full detector's grid of cells. So it finds the very box the
// detector would find on the whole frame, for a fraction of its cost.
struct DlibLandmarkDetector::NearbyFaces {
    using Detector = dlib::frontal_face_detector;
    static constexpr int cell = 8;
    static constexpr int window = 80;  // the detector's box, in the pixels of the level it is found on
    // How far around the box each patch reaches, in windows; less, and the
    // cells at the patch's edge, normalised without their outer neighbours,
    // shift the best window by a cell.
    static constexpr double reach = 1.0;
    // The levels whose window is within this factor of the box's side: a
    // HOG box is up to about half again as large as the fast detector's
    // reshaped box, or smaller by as much.
    static constexpr double spread = 1.6;

    Detector detector;

    NearbyFaces() {
        const Detector full = dlib::get_frontal_face_detector();
        Detector::image_scanner_type scanner;
        scanner.copy_configuration(full.get_scanner());
        scanner.set_max_pyramid_levels(1);
        std::vector<Detector::feature_vector_type> weights;
        for (unsigned long i = 0; i < full.num_detectors(); ++i) weights.push_back(full.get_w(i));
        detector = Detector(scanner, full.get_overlap_tester(), weights);
    }

    // `grey` is the frame's neighbourhood `area`; `given` is in its pixels.
    std::optional<DlibShapeModel::Box> find(const cv::Mat& grey, const cv::Rect& area, const cv::Size& frame,
                                            const DlibShapeModel::Box& given) {
        const double side = std::max(given.right + 1 - given.left, given.bottom + 1 - given.top);
        const double cx = area.x + (given.left + given.right + 1) / 2.0;
        const double cy = area.y + (given.top + given.bottom + 1) / 2.0;
        // The whole frame's pyramid, as the full detector builds it: each
        // level 5/6 of the last, resampled corner to corner.
        double scaleX = 1, scaleY = 1;  // frame pixels per level pixel
        long cols = frame.width, rows = frame.height;
        cv::Mat level = grey;
        cv::Point2d origin(area.x, area.y);  // of `level`, in frame pixels
        std::optional<DlibShapeModel::Box> best;
        double bestScore = 0;
        for (int k = 0; k < 12; ++k) {
            if (k > 0) {
                const long nextCols = (5 * cols) / 6, nextRows = (5 * rows) / 6;
                if (nextCols < 64 || nextRows < 64) break;
                const double stepX = (cols - 1) / static_cast<double>(nextCols - 1);
                const double stepY = (rows - 1) / static_cast<double>(nextRows - 1);
                // This level's part that the next levels need.
                const double half = (window * (0.5 + reach) + 2 * cell) * scaleX * stepX;
                const cv::Point2i from(static_cast<int>(std::floor((cx - half) / (scaleX * stepX))),
                                       static_cast<int>(std::floor((cy - half) / (scaleY * stepY))));
                const cv::Point2i to(static_cast<int>(std::ceil((cx + half) / (scaleX * stepX))),
                                     static_cast<int>(std::ceil((cy + half) / (scaleY * stepY))));
                const cv::Rect part =
                    cv::Rect(from, to) & cv::Rect(0, 0, static_cast<int>(nextCols), static_cast<int>(nextRows));
                if (part.empty()) break;
                // next(x) = this(x * step) in each level's own pixels.
                const cv::Point2d local(origin.x / scaleX, origin.y / scaleY);
                const cv::Matx23d map(stepX, 0, part.x * stepX - local.x, 0, stepY, part.y * stepY - local.y);
                cv::Mat next;
                cv::warpAffine(level, next, map, part.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                               cv::BORDER_REPLICATE);
                level = next;
                cols = nextCols;
                rows = nextRows;
                scaleX *= stepX;
                scaleY *= stepY;
                origin = cv::Point2d(part.x * scaleX, part.y * scaleY);
            }
            const double box = window * scaleX;
            if (box * spread < side) continue;
            if (box > side * spread) break;
            // The part of this level around the given box, its corner on the
            // full detector's cell grid so the cells are the same cells.
            const cv::Point2d local(origin.x / scaleX, origin.y / scaleY);
            const double half = window * (0.5 + reach);
            const int x0 = static_cast<int>(std::floor((cx / scaleX - half) / cell)) * cell;
            const int y0 = static_cast<int>(std::floor((cy / scaleY - half) / cell)) * cell;
            const cv::Rect wanted(x0, y0, static_cast<int>(std::ceil(2 * half)) + 2 * cell,
                                  static_cast<int>(std::ceil(2 * half)) + 2 * cell);
            const cv::Rect inLevel = (wanted & cv::Rect(0, 0, static_cast<int>(cols), static_cast<int>(rows)));
            const cv::Rect have(static_cast<int>(std::lround(local.x)), static_cast<int>(std::lround(local.y)),
                                level.cols, level.rows);
            cv::Rect crop = inLevel & have;
            // The corner stays on the grid where the part ends short of it.
            const int dx = (cell - (crop.x % cell)) % cell, dy = (cell - (crop.y % cell)) % cell;
            crop.x += dx;
            crop.y += dy;
            crop.width -= dx;
            crop.height -= dy;
            if (crop.width < window || crop.height < window) continue;
            const cv::Mat pixels = level(crop - have.tl());
            std::vector<dlib::rect_detection> found;
            detector(dlib::cv_image<unsigned char>(pixels), found);
            const dlib::pyramid_down<6> pyramid;
            for (const dlib::rect_detection& d : found) {
                const dlib::rectangle r =
                    pyramid.rect_up(dlib::translate_rect(d.rect, crop.x, crop.y), static_cast<unsigned>(k));
                const double mx = (r.left() + r.right() + 1) / 2.0, my = (r.top() + r.bottom() + 1) / 2.0;
                if (std::abs(mx - cx) > side / 2 || std::abs(my - cy) > side / 2) continue;
                if (best && d.detection_confidence <= bestScore) continue;
                bestScore = d.detection_confidence;
                best =
                    DlibShapeModel::Box{r.left() - area.x, r.top() - area.y, r.right() - area.x, r.bottom() - area.y};
            }
        }
        return best;
    }
};

DlibLandmarkDetector::DlibLandmarkDetector(const std::filesystem::path& model, Framing framing)
    : model_(model),
      framing_(framing),
      nearby_(framing == Framing::detected ? std::make_unique<NearbyFaces>() : nullptr) {}

DlibLandmarkDetector::~DlibLandmarkDetector() = default;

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
    if (nearby_) {
        if (const std::optional<DlibShapeModel::Box> hog =
                nearby_->find(grey, area, cv::Size(image.cols, image.rows), box)) {
            const std::vector<cv::Point2f> shape = model_.predict(grey, *hog);
            if (shape.size() != 68) return {};
            return regions([&](std::size_t i) {
                return Point{(shape[i].x + area.x) / W, 1 - (shape[i].y + area.y) / H};
            });
        }
    }
    std::vector<cv::Point2f> shape = model_.predict(grey, box);
    // Twice: the first new box is most of the way to the one the model
    // would choose, the second settles it (measured on lid-warp blinks).
    // A first look that went astray (no face in the box at all) may put the
    // mean face anywhere; such a box is not looked at.
    const double given = static_cast<double>(box.right - box.left);
    for (int pass = 0; framing_ != Framing::asGiven && pass < 2; ++pass) {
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
