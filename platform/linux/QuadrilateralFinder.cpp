#include "platform/linux/QuadrilateralFinder.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "platform/linux/CvFrame.h"

namespace {

// Edges are found on a copy about 240 pixels wide: a screen's border is
// large, and the full frame would cost several times more.
constexpr int workingWidth = 240;

struct Quad {
    std::vector<cv::Point> corners;
    cv::Rect bounds;
    float confidence;
};

double cornerAngle(cv::Point a, cv::Point b, cv::Point c) {
    const cv::Point2d u = a - b, v = c - b;
    const double cosine = (u.x * v.x + u.y * v.y) / (std::hypot(u.x, u.y) * std::hypot(v.x, v.y) + 1e-9);
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / CV_PI;
}

// The share of points along the outline that lie on (or next to) an edge.
float edgeSupport(const std::vector<cv::Point>& corners, const cv::Mat& edges) {
    int on = 0, total = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const cv::Point a = corners[i], b = corners[(i + 1) % corners.size()];
        const int steps = std::max(1, static_cast<int>(std::hypot(b.x - a.x, b.y - a.y)));
        for (int s = 0; s < steps; ++s) {
            const int x = a.x + (b.x - a.x) * s / steps, y = a.y + (b.y - a.y) * s / steps;
            if (x < 0 || y < 0 || x >= edges.cols || y >= edges.rows) continue;
            ++total;
            if (edges.at<unsigned char>(y, x)) ++on;
        }
    }
    return total ? static_cast<float>(on) / static_cast<float>(total) : 0;
}

}  // namespace

RectangleDetection QuadrilateralFinder::detectRectangles(const Frame& frame, const RectangleRequest& request) {
    const Frame::ReadLock lock(frame);
    const cv::Mat image = matView(frame, lock);
    if (image.empty()) return {{}, std::string("the frame's pixel data cannot be reached")};

    const double scale = std::min(1.0, static_cast<double>(workingWidth) / image.cols);
    cv::Mat small, grey, edges, thick;
    cv::resize(image, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::cvtColor(small, grey, cv::COLOR_BGRA2GRAY);
    cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
    cv::Canny(grey, edges, 40, 120);
    // Closing small gaps lets a bezel broken by a reflection still form one contour.
    cv::dilate(edges, thick, cv::Mat(), cv::Point(-1, -1), 1);

    // Outlines are looked for both in the edge map and in the grey image cut
    // at several levels: an edge contour often runs into the face's own
    // edges, while a lit bezel stands alone as a bright region.
    std::vector<std::vector<cv::Point>> contours;
    const auto collect = [&contours](const cv::Mat& binary) {
        std::vector<std::vector<cv::Point>> found;
        cv::findContours(binary, found, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        contours.insert(contours.end(), found.begin(), found.end());
    };
    collect(thick);
    for (const int level : {96, 160, 224}) {
        cv::Mat binary;
        cv::threshold(grey, binary, level, 255, cv::THRESH_BINARY);
        collect(binary);
    }

    const double shorterSide = std::min(small.cols, small.rows);
    std::vector<Quad> quads;
    for (const auto& contour : contours) {
        // The hull closes notches where something in front (a collar, a
        // hand) breaks into the outline; the edge support below still
        // demands that the sides themselves be seen.
        std::vector<cv::Point> hull;
        cv::convexHull(contour, hull);
        const double perimeter = cv::arcLength(hull, true);
        if (perimeter < 4 * request.minimumSize * shorterSide) continue;
        std::vector<cv::Point> corners;
        cv::approxPolyDP(hull, corners, 0.02 * perimeter, true);
        if (corners.size() != 4 || !cv::isContourConvex(corners)) continue;

        bool square = true;
        double shortest = 1e9, longest = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const cv::Point prev = corners[(i + 3) % 4], at = corners[i], next = corners[(i + 1) % 4];
            if (std::abs(cornerAngle(prev, at, next) - 90) > request.quadratureTolerance) square = false;
            const double side = std::hypot(next.x - at.x, next.y - at.y);
            shortest = std::min(shortest, side);
            longest = std::max(longest, side);
        }
        if (!square || shortest < request.minimumSize * shorterSide) continue;
        if (shortest / longest < request.minimumAspectRatio) continue;
        const float confidence = edgeSupport(corners, thick);
        if (confidence < request.minimumConfidence) continue;
        quads.push_back({corners, cv::boundingRect(corners), confidence});
    }

    std::stable_sort(quads.begin(), quads.end(),
                     [](const Quad& l, const Quad& r) { return l.confidence > r.confidence; });
    RectangleDetection detection;
    std::vector<cv::Rect> taken;
    for (const Quad& q : quads) {
        if (static_cast<int>(taken.size()) >= request.maximumObservations) break;
        // The inner and outer sides of one thick edge are one outline.
        const bool same = std::any_of(taken.begin(), taken.end(), [&](const cv::Rect& t) {
            const double inter = (t & q.bounds).area();
            return inter / static_cast<double>(t.area() + q.bounds.area() - inter) > 0.85;
        });
        if (same) continue;
        taken.push_back(q.bounds);
        const double W = small.cols, H = small.rows;
        detection.rectangles.push_back(
            {q.bounds.x / W, 1 - (q.bounds.y + q.bounds.height) / H, q.bounds.width / W, q.bounds.height / H});
    }
    return detection;
}
