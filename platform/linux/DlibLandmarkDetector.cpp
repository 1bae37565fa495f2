#include "platform/linux/DlibLandmarkDetector.h"

#include <algorithm>
#include <cmath>

#include <dlib/opencv/cv_image.h>
#include <dlib/serialize.h>
#include <opencv2/imgproc.hpp>

#include "app/core/VeyraError.h"
#include "platform/linux/CvFrame.h"

DlibLandmarkDetector::DlibLandmarkDetector(const std::filesystem::path& model) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(model, error))
        throw VeyraError("the face landmark model " + model.string() + " is missing");
    try {
        dlib::deserialize(model.string()) >> predictor_;
    } catch (const std::exception& e) {
        throw VeyraError("the face landmark model " + model.string() + " could not be read: " + e.what());
    }
}

FaceLandmarks DlibLandmarkDetector::landmarks(const Frame& frame, const NormalizedRect& face) {
    const Frame::ReadLock lock(frame);
    const cv::Mat image = matView(frame, lock);
    if (image.empty() || face.isEmpty()) return {};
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
    const dlib::cv_image<unsigned char> view(grey);
    const dlib::rectangle box(std::lround(left - area.x), std::lround(top - area.y), std::lround(right - area.x) - 1,
                              std::lround(bottom - area.y) - 1);
    const dlib::full_object_detection shape = predictor_(view, box);
    if (shape.num_parts() != 68) return {};

    const auto point = [&](unsigned long i) {
        const dlib::point p = shape.part(i);
        return Point{(p.x() + area.x) / W, 1 - (p.y() + area.y) / H};
    };
    const auto region = [&](unsigned long first, unsigned long last) {
        std::vector<Point> points;
        for (unsigned long i = first; i <= last; ++i) points.push_back(point(i));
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

    FaceLandmarks regions;
    regions.leftEye = region(36, 41);
    regions.rightEye = region(42, 47);
    regions.leftPupil = mean(*regions.leftEye);
    regions.rightPupil = mean(*regions.rightEye);
    regions.outerLips = region(48, 59);
    regions.nose = region(27, 35);
    return regions;
}
