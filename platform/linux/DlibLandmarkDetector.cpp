#include "platform/linux/DlibLandmarkDetector.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// on the full detector's grid of cells. The patches' pixels are made as
// dlib makes the whole levels', to the last bit, and every window is scored
// without the detector's own merging of overlapping windows (which a
// window cut by a patch's edge could sway). So it finds the very box the
// detector would find on the whole frame, for a fraction of its cost.
struct DlibLandmarkDetector::NearbyFaces {
    using Detector = dlib::frontal_face_detector;
    static constexpr int cell = 8;
    // The boxes it finds are 73 pixels of the level they are found on, and
    // read the cells of 80 and a cell more around them.
    static constexpr int found = 73, window = 80;
    // Where the HOG box lies against the given box, measured on the shared
    // photos and clips: its centre within 0.17 of the given side, its side
    // 0.66 to 1.32 of it. A little room beyond both.
    static constexpr double near = 0.25;
    static constexpr double smallest = 0.6, largest = 1.5;
    // Cells past the windows' own, so that the cells at a patch's edge,
    // normalised without their outer neighbours, are none that a window
    // reads.
    static constexpr int margin = 3 * cell;
    static constexpr int maxLevels = 1000;

    using Scanner = Detector::image_scanner_type;
    Scanner scanner;
    std::vector<Scanner::fhog_filterbank> filters;
    std::vector<double> thresholds;

    NearbyFaces() {
        const Detector full = dlib::get_frontal_face_detector();
        scanner.copy_configuration(full.get_scanner());
        scanner.set_max_pyramid_levels(1);
        for (unsigned long i = 0; i < full.num_detectors(); ++i) {
            filters.push_back(scanner.build_fhog_filterbank(full.get_w(i)));
            thresholds.push_back(full.get_w(i)(scanner.get_num_dimensions()));
        }
    }

    // How many levels the full detector's pyramid has on a frame this size.
    int levelCount(const cv::Size& frame) const {
        const dlib::pyramid_down<6> pyramid;
        dlib::rectangle rect(0, 0, frame.width - 1, frame.height - 1);
        int count = 0;
        do {
            rect = pyramid.rect_down(rect);
            ++count;
        } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
                 rect.height() >= scanner.get_min_pyramid_layer_height() && count < maxLevels);
        return count;
    }

    // The pixels `part` of the level below one whose pixels `have` hold
    // from `at` on, the levels being `from` and `to` in size: dlib's
    // bilinear resize of the whole level, step for step in the same
    // single-precision arithmetic, so that they are the very pixels the
    // full detector reads. Only the rows and columns of `part` are made.
    static cv::Mat shrunk(const cv::Mat& have, const cv::Point& at, const cv::Size& from, const cv::Size& to,
                          const cv::Rect& part) {
        const double xScale = (from.width - 1) / static_cast<double>(std::max(to.width - 1, 1));
        const double yScale = (from.height - 1) / static_cast<double>(std::max(to.height - 1, 1));
        // Columns: four at a time, each lane stepping on by four columns
        // in single precision, until the last lane's right neighbour would
        // leave the level; one at a time after that.
        const int end = part.br().x;
        std::vector<int> lefts(static_cast<std::size_t>(end) + 4), rights(lefts.size());
        std::vector<float> fractions(lefts.size());
        const float step4 = static_cast<float>(4 * xScale);
        float lane[4];
        for (int i = 0; i < 4; ++i) lane[i] = static_cast<float>(-4 * xScale + i * xScale);
        int paired = 0;  // columns made four at a time
        for (; paired < end; paired += 4) {
            float x[4];
            for (int i = 0; i < 4; ++i) x[i] = lane[i] + step4;
            if (static_cast<int>(x[3]) + 1 >= from.width) break;
            for (int i = 0; i < 4; ++i) {
                lane[i] = x[i];
                const auto c = static_cast<std::size_t>(paired + i);
                lefts[c] = static_cast<int>(x[i]);
                rights[c] = lefts[c] + 1;
                fractions[c] = x[i] - static_cast<float>(lefts[c]);
            }
        }
        double x = -xScale + paired * xScale;
        for (int c = paired; c < end; ++c) {
            x += xScale;
            const auto k = static_cast<std::size_t>(c);
            lefts[k] = static_cast<int>(std::floor(x));
            rights[k] = std::min(lefts[k] + 1, from.width - 1);
            fractions[k] = static_cast<float>(x - lefts[k]);
        }
        paired = std::min(paired, end);
        // Never past the pixels there are (a part asked beyond what the
        // level above holds gives nothing); from here on, columns count
        // from `at`.
        for (int c = part.x; c < end; ++c) {
            const auto k = static_cast<std::size_t>(c);
            if (lefts[k] < at.x || rights[k] >= at.x + have.cols) return {};
            lefts[k] -= at.x;
            rights[k] -= at.x;
        }
        cv::Mat out(part.size(), CV_8UC1);
        double y = -yScale;
        for (int r = 0; r < part.br().y; ++r) {
            y += yScale;
            if (r < part.y) continue;
            const int top = static_cast<int>(std::floor(y));
            const int bottom = std::min(top + 1, from.height - 1);
            if (top < at.y || bottom >= at.y + have.rows) return {};
            const double fraction = y - top;
            const float below = static_cast<float>(fraction), above = static_cast<float>(1 - fraction);
            const unsigned char* upper = have.ptr<unsigned char>(top - at.y);
            const unsigned char* lower = have.ptr<unsigned char>(bottom - at.y);
            unsigned char* row = out.ptr<unsigned char>(r - part.y);
            int c = part.x;
#if defined(__SSE2__)
            // The same products and sums as one column at a time, four at once.
            const __m128 aboveAll = _mm_set1_ps(above), belowAll = _mm_set1_ps(below), one = _mm_set1_ps(1);
            for (; c + 4 <= paired; c += 4) {
                const int* l = &lefts[static_cast<std::size_t>(c)];
                const __m128 tl = _mm_setr_ps(upper[l[0]], upper[l[1]], upper[l[2]], upper[l[3]]);
                const __m128 tr = _mm_setr_ps(upper[l[0] + 1], upper[l[1] + 1], upper[l[2] + 1], upper[l[3] + 1]);
                const __m128 bl = _mm_setr_ps(lower[l[0]], lower[l[1]], lower[l[2]], lower[l[3]]);
                const __m128 br = _mm_setr_ps(lower[l[0] + 1], lower[l[1] + 1], lower[l[2] + 1], lower[l[3] + 1]);
                const __m128 rightPart = _mm_loadu_ps(&fractions[static_cast<std::size_t>(c)]);
                const __m128 leftPart = _mm_sub_ps(one, rightPart);
                const __m128 value = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(aboveAll, leftPart), tl),
                                                                      _mm_mul_ps(_mm_mul_ps(aboveAll, rightPart), tr)),
                                                           _mm_mul_ps(_mm_mul_ps(belowAll, leftPart), bl)),
                                                _mm_mul_ps(_mm_mul_ps(belowAll, rightPart), br));
                float values[4];
                _mm_storeu_ps(values, value);
                for (int i = 0; i < 4; ++i) row[c - part.x + i] = static_cast<unsigned char>(values[i] + 0.5);
            }
#endif
            for (; c < paired; ++c) {
                const auto k = static_cast<std::size_t>(c);
                const float tl = upper[lefts[k]], tr = upper[rights[k]], bl = lower[lefts[k]], br = lower[rights[k]];
                const float rightPart = fractions[k], leftPart = 1 - fractions[k];
                const float value =
                    above * leftPart * tl + above * rightPart * tr + below * leftPart * bl + below * rightPart * br;
                row[c - part.x] = static_cast<unsigned char>(value + 0.5);
            }
            for (; c < end; ++c) {
                const auto k = static_cast<std::size_t>(c);
                const float tl = upper[lefts[k]], tr = upper[rights[k]], bl = lower[lefts[k]], br = lower[rights[k]];
                const float lr = fractions[k];
                const float value = static_cast<float>((1 - fraction) * ((1 - lr) * tl + lr * tr) +
                                                       fraction * ((1 - lr) * bl + lr * br));
                row[c - part.x] = static_cast<unsigned char>(std::clamp(value, 0.0f, 255.0f));
            }
        }
        return out;
    }

    // Frame pixels around the given box's centre that the largest level
    // scanned reads, `side` being the box's.
    static double reach(double side) {
        return near * side + (window / 2.0 + margin + 2 * cell) * side * largest / window;
    }

    // `grey` is the frame's neighbourhood `area`, reaching `reach` around
    // the given box's centre wherever the frame does; `given` is in its
    // pixels.
    std::optional<DlibShapeModel::Box> find(const cv::Mat& grey, const cv::Rect& area, const cv::Size& frame,
                                            const DlibShapeModel::Box& given) {
        const double side = std::max(given.right + 1 - given.left, given.bottom + 1 - given.top);
        const double cx = area.x + (given.left + given.right + 1) / 2.0;
        const double cy = area.y + (given.top + given.bottom + 1) / 2.0;
        const double reach = NearbyFaces::reach(side);
        // The whole frame's pyramid, as the full detector builds it, but
        // only the part of each level around the face.
        const int levels = levelCount(frame);
        double scaleX = 1, scaleY = 1;  // frame pixels per level pixel
        long cols = frame.width, rows = frame.height;
        cv::Mat level = grey;
        cv::Point at = area.tl();  // `level`'s corner in its level's pixels
        std::optional<DlibShapeModel::Box> best;
        double bestScore = 0;
        for (int k = 0; k < levels; ++k) {
            if (k > 0) {
                const long nextCols = (5 * cols) / 6, nextRows = (5 * rows) / 6;
                const double stepX = (cols - 1) / static_cast<double>(nextCols - 1);
                const double stepY = (rows - 1) / static_cast<double>(nextRows - 1);
                const double nextX = scaleX * stepX, nextY = scaleY * stepY;
                const cv::Point from(static_cast<int>(std::floor((cx - reach) / nextX)),
                                     static_cast<int>(std::floor((cy - reach) / nextY)));
                const cv::Point to(static_cast<int>(std::ceil((cx + reach) / nextX)),
                                   static_cast<int>(std::ceil((cy + reach) / nextY)));
                // ... and within what this level's part can make.
                const auto within = [](int at, int size, int whole, double step, int nextWhole) {
                    const int first = at == 0 ? 0 : static_cast<int>(std::ceil(at / step)) + 1;
                    const int end =
                        at + size >= whole ? nextWhole : static_cast<int>(std::floor((at + size - 2) / step));
                    return std::make_pair(first, end);
                };
                const auto [left, right] =
                    within(at.x, level.cols, static_cast<int>(cols), stepX, static_cast<int>(nextCols));
                const auto [top, bottom] =
                    within(at.y, level.rows, static_cast<int>(rows), stepY, static_cast<int>(nextRows));
                const cv::Rect part = cv::Rect(from, to) & cv::Rect(cv::Point(left, top), cv::Point(right, bottom));
                if (part.empty()) break;
                level = shrunk(level, at, cv::Size(static_cast<int>(cols), static_cast<int>(rows)),
                               cv::Size(static_cast<int>(nextCols), static_cast<int>(nextRows)), part);
                if (level.empty()) break;
                at = part.tl();
                cols = nextCols;
                rows = nextRows;
                scaleX = nextX;
                scaleY = nextY;
            }
            const double box = found * scaleX;
            if (box < side * smallest) continue;
            if (box > side * largest) break;
            // The part of this level whose windows have their centres near
            // the given box's, its corner on the full detector's cell grid
            // so the cells are the same cells.
            const double half = near * side / scaleX + window / 2.0 + margin;
            const int x0 = static_cast<int>(std::floor((cx / scaleX - half) / cell)) * cell;
            const int y0 = static_cast<int>(std::floor((cy / scaleY - half) / cell)) * cell;
            const int x1 = static_cast<int>(std::ceil((cx / scaleX + half) / cell)) * cell;
            const int y1 = static_cast<int>(std::ceil((cy / scaleY + half) / cell)) * cell;
            const cv::Rect inLevel =
                cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, static_cast<int>(cols), static_cast<int>(rows));
            const cv::Rect have(at, level.size());
            cv::Rect crop = inLevel & have;
            // The corner stays on the grid where the part ends short of it.
            const int dx = (cell - (crop.x % cell)) % cell, dy = (cell - (crop.y % cell)) % cell;
            crop.x += dx;
            crop.y += dy;
            crop.width -= dx;
            crop.height -= dy;
            if (crop.empty()) continue;
            const cv::Mat pixels = level(crop - have.tl());
            // Windows reaching within this of a cut edge read cells that
            // differ from the whole frame's; at the level's own edge they
            // are the whole frame's.
            const int cutLeft = crop.x > 0 ? margin : -cols, cutTop = crop.y > 0 ? margin : -rows;
            const int cutRight = crop.br().x < cols ? margin : -cols, cutBottom = crop.br().y < rows ? margin : -rows;
            scanner.load(dlib::cv_image<unsigned char>(pixels));
            const dlib::pyramid_down<6> pyramid;
            for (std::size_t i = 0; i < filters.size(); ++i) {
                std::vector<std::pair<double, dlib::rectangle>> hits;
                scanner.detect(filters[i], hits, thresholds[i]);
                for (const auto& [score, inPatch] : hits) {
                    if (inPatch.left() < cutLeft || inPatch.top() < cutTop ||
                        inPatch.right() >= crop.width - cutRight || inPatch.bottom() >= crop.height - cutBottom)
                        continue;
                    const double confidence = score - thresholds[i];
                    const dlib::rectangle r =
                        pyramid.rect_up(dlib::translate_rect(inPatch, crop.x, crop.y), static_cast<unsigned>(k));
                    const double mx = (r.left() + r.right() + 1) / 2.0, my = (r.top() + r.bottom() + 1) / 2.0;
                    if (std::abs(mx - cx) > near * side || std::abs(my - cy) > near * side) continue;
                    if (best && confidence <= bestScore) continue;
                    bestScore = confidence;
                    best = DlibShapeModel::Box{r.left() - area.x, r.top() - area.y, r.right() - area.x,
                                               r.bottom() - area.y};
                }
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
    // looks far outside its box, and the whole frame would cost more. The
    // HOG detector looks further.
    const double side = std::max(right - left, bottom - top);
    const double margin = nearby_ ? NearbyFaces::reach(side) - side / 2 : side / 2;
    const cv::Rect area =
        cv::Rect(cv::Point(static_cast<int>(std::floor(left - margin)), static_cast<int>(std::floor(top - margin))),
                 cv::Point(static_cast<int>(std::ceil(right + margin)), static_cast<int>(std::ceil(bottom + margin)))) &
        cv::Rect(0, 0, image.cols, image.rows);
    if (area.empty()) return {};
    cv::Mat grey;
    cv::cvtColor(image(area), grey, cv::COLOR_BGRA2GRAY);
    const DlibShapeModel::Box box{std::lround(left - area.x), std::lround(top - area.y),
                                  std::lround(right - area.x) - 1, std::lround(bottom - area.y) - 1};
    // dlib's own pipeline gives whole pixels; a point's fraction of one
    // moves an eye's openness by several hundredths on a small face, so the
    // framing that stands for that pipeline rounds as it does.
    const bool wholePixels = framing_ == Framing::detected;
    const auto shaped = [&](const std::vector<cv::Point2f>& shape) -> FaceLandmarks {
        if (shape.size() != 68) return {};
        return regions([&](std::size_t i) {
            double x = shape[i].x + area.x, y = shape[i].y + area.y;
            if (wholePixels) {
                x = std::floor(x + 0.5);
                y = std::floor(y + 0.5);
            }
            return Point{x / W, 1 - y / H};
        });
    };
    if (nearby_)
        if (const std::optional<DlibShapeModel::Box> hog =
                nearby_->find(grey, area, cv::Size(image.cols, image.rows), box))
            return shaped(model_.predict(grey, *hog));
    std::vector<cv::Point2f> shape = model_.predict(grey, box);
    // Twice: the first new box is most of the way to the one the model
    // would choose, the second settles it (measured on lid-warp blinks).
    // A first look that went astray (no face in the box at all) may put the
    // mean face anywhere; such a box is not looked at.
    const double given = static_cast<double>(box.right - box.left);
    for (int pass = 0; framing_ != Framing::asGiven && pass < 2 && shape.size() == 68; ++pass) {
        const DlibShapeModel::Box refined = model_.meanFaceBox(shape, steadyPoints());
        const double side = static_cast<double>(refined.right - refined.left);
        if (!(side > 0.5 * given && side < 2 * given) || std::abs(refined.left - box.left) > given ||
            std::abs(refined.top - box.top) > given)
            break;
        shape = model_.predict(grey, refined);
    }
    return shaped(shape);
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
