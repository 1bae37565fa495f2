/*
 * Turns a frame into a FaceSample by detecting faces, keeping the widest one at least 0.15 of the
 * frame wide, and fitting a similarity from its pupils and mouth corners onto a fixed four-point
 * template. Eye openness and the nose are measured in those aligned coordinates. When an embedding
 * is wanted, the same transform drives a 112 × 112 bilinear crop; that crop is brightened if dim,
 * run through the model and scaled to unit length. Every failure returns through miss, which
 * stores the reason and the frame's brightness for the caller to read next.
 */
#include "app/face/FaceAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/core/VeyraError.h"
#include "app/face/ScreenCheck.h"

namespace {

// A fraction of the frame width. Narrower faces are dropped before the widest is chosen, and only
// faces at or above it can set otherFace.
constexpr double minimumFaceWidth = 0.15;
const RectangleRequest screenOutlines{};

// Region points in pixels with the origin at the top left, the orientation
// the alignment template is written in.
std::vector<Point> imagePoints(const std::vector<Point>& region, const Frame& frame) {
    std::vector<Point> points;
    points.reserve(region.size());
    const double W = frame.width(), H = frame.height();
    // Flips y because detectors report a bottom-left origin; for example (0.5, 0.25) in a 640 ×
    // 480 frame becomes (320, 360).
    for (const Point& p : region) points.push_back({p.x * W, H - p.y * H});
    return points;
}

std::vector<Point> mapped(const std::vector<Point>& points, const Similarity& t) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point& p : points) out.push_back(t.apply(p));
    return out;
}

// Rejects any non-finite coefficient or a zero scale. a² + b² is also the divisor crop uses to
// invert the transform, so this keeps that division away from zero.
bool finite(const Similarity& t) {
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.tx) && std::isfinite(t.ty) &&
           t.a * t.a + t.b * t.b > 0;
}

}  // namespace

FaceAnalyzer::FaceAnalyzer(const std::filesystem::path& resources, FaceVisionBackends backends)
    : backends_(std::move(backends)) {
    // The error_code overload turns a filesystem failure into the same missing-model error instead
    // of a std::filesystem exception.
    const std::filesystem::path model = resources / modelResource;
    std::error_code error;
    if (!std::filesystem::is_regular_file(model, error))
        throw VeyraError(std::string(modelResource) + " is missing from the app bundle");
    model_ = backends_.loadModel(model);
    if (!model_) throw VeyraError(std::string(modelResource) + " could not be loaded");
}

const std::vector<Point>& FaceAnalyzer::alignmentTemplate() {
    // Never destroyed: a check kept running while the process exits still
    // aligns faces after static objects are torn down.
    static const std::vector<Point>* const points =
        new std::vector<Point>{{38.2946, 51.6963}, {73.5318, 51.5014}, {41.5493, 92.3655}, {70.7299, 92.2041}};
    return *points;
}

std::optional<FaceSample> FaceAnalyzer::analyze(const Frame& frame, bool embed) {
    const FaceDetection detection = backends_.faces->detectFaces(frame);
    // Rectangles are looked for only when an embedding is wanted, so outline stays empty
    // otherwise. A detector error is reported only when no usable face remains, and the face
    // detector's error takes precedence.
    std::optional<RectangleDetection> rectangles;
    if (embed) rectangles = backends_.rectangles->detectRectangles(frame, screenOutlines);
    const std::optional<std::string> error = detection.error ? detection.error
                                             : rectangles    ? rectangles->error
                                                             : std::nullopt;

    std::vector<NormalizedRect> faces;
    for (const NormalizedRect& face : detection.faces)
        if (face.width >= minimumFaceWidth) faces.push_back(face);
    if (faces.empty()) {
        if (error) return miss("vision error " + *error, frame);
        return miss(detection.faces.empty() ? "no face" : "face too small", frame);
    }

    // The first of equally wide faces wins, so the choice is stable from
    // frame to frame when the detector's order is.
    const NormalizedRect* chosen = &faces.front();
    for (const NormalizedRect& face : faces)
        if (face.width > chosen->width) chosen = &face;
    const NormalizedRect box = *chosen;

    const FaceLandmarks regions = backends_.landmarks->landmarks(frame, box);
    if (!regions.leftEye || !regions.rightEye || !regions.leftPupil || !regions.rightPupil || !regions.outerLips ||
        !regions.nose)
        return miss("face parts missing", frame);

    // Both pupil regions go into one list, which must hold exactly two points. Sorting by x pairs
    // the image-left pupil with the first template point, and the leftmost and rightmost lip
    // points serve as the mouth corners.
    std::vector<Point> pupils = imagePoints(*regions.leftPupil, frame);
    const std::vector<Point> right = imagePoints(*regions.rightPupil, frame);
    pupils.insert(pupils.end(), right.begin(), right.end());
    std::vector<Point> lips = imagePoints(*regions.outerLips, frame);
    const auto byX = [](const Point& l, const Point& r) { return l.x < r.x; };
    std::stable_sort(pupils.begin(), pupils.end(), byX);
    std::stable_sort(lips.begin(), lips.end(), byX);
    if (pupils.size() != 2 || lips.empty()) return miss("face parts missing", frame);

    const Similarity transform =
        Similarity::fit({pupils[0], pupils[1], lips.front(), lips.back()}, alignmentTemplate());
    // Landmarks that all fall on one point leave nothing to align to.
    if (!finite(transform)) return miss("face parts missing", frame);

    FaceSample sample;
    if (embed) {
        // The crop uses the transform fitted from the landmarks, so the embedding sees the same
        // alignment as the eye and nose measures.
        const std::optional<std::vector<float>> input = crop(frame, transform);
        std::optional<Embedding> embedding = input ? this->embed(*input) : std::nullopt;
        if (!embedding) return miss("embedding failed", frame);
        sample.embedding = std::move(embedding);
    }

    const float left = aspect(mapped(imagePoints(*regions.leftEye, frame), transform));
    const float rightEye = aspect(mapped(imagePoints(*regions.rightEye, frame), transform));
    sample.eyeOpenness = (left + rightEye) * 0.5f;

    const std::vector<Point> nose = mapped(imagePoints(*regions.nose, frame), transform);
    Point sum;
    for (const Point& p : nose) {
        sum.x += p.x;
        sum.y += p.y;
    }
    // An empty nose region divides by 1 and leaves the nose at (0, 0).
    const double n = static_cast<double>(std::max<std::size_t>(nose.size(), 1));
    sample.nose = {sum.x / n, sum.y / n};

    sample.center = {box.midX(), box.midY()};
    sample.width = box.width;
    if (rectangles) sample.outline = ScreenCheck::framed(rectangles->rectangles, box);
    sample.glare = ScreenCheck::reflection(frame, box);
    sample.otherFace = faces.size() > 1;
    return sample;
}

// Every failed path of analyze returns through here, so lastMiss and lastBrightness describe the
// most recent frame that gave no sample.
std::optional<FaceSample> FaceAnalyzer::miss(const std::string& reason, const Frame& frame) {
    lastMiss_ = reason;
    lastBrightness_ = brightness(frame);
    return std::nullopt;
}

// Averages the first three bytes of every 16th pixel in every 16th row; a 640 × 480 frame gives 40
// × 30 = 1200 samples.
float FaceAnalyzer::brightness(const Frame& frame) {
    const Frame::ReadLock lock(frame);
    if (!lock) return 0;
    std::uint64_t sum = 0, samples = 0;
    for (int y = 0; y < frame.height(); y += 16) {
        const std::uint8_t* row = lock.data() + static_cast<std::ptrdiff_t>(y) * frame.bytesPerRow();
        for (int x = 0; x < frame.width(); x += 16) {
            const std::uint8_t* p = row + 4 * x;
            sum += (p[0] + p[1] + p[2]) / 3;
            ++samples;
        }
    }
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(std::max<std::uint64_t>(samples, 1)));
}

std::optional<std::vector<float>> FaceAnalyzer::crop(const Frame& frame, const Similarity& t) {
    const Frame::ReadLock lock(frame);
    // Requiring at least 2 × 2 pixels lets the clamps below keep x0 + 1 and y0 + 1 inside the
    // frame for bilinear sampling.
    if (!lock || !finite(t) || frame.width() < 2 || frame.height() < 2) return std::nullopt;
    const int W = frame.width(), H = frame.height(), R = frame.bytesPerRow();
    const double det = t.a * t.a + t.b * t.b;
    const std::uint8_t* data = lock.data();

    std::vector<float> out(inputSize);
    double total = 0;
    // Each output pixel is taken back to a frame position through the transform's inverse and
    // clamped to W − 2 and H − 2 so its right and lower neighbours exist. Its value is then
    // blended from those four pixels by fx and fy.
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            double x = (t.a * (c - t.tx) + t.b * (r - t.ty)) / det;
            double y = (t.a * (r - t.ty) - t.b * (c - t.tx)) / det;
            x = std::clamp(x, 0.0, static_cast<double>(W - 2));
            y = std::clamp(y, 0.0, static_cast<double>(H - 2));
            const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
            const double fx = x - x0, fy = y - y0;
            const std::uint8_t* top = data + static_cast<std::ptrdiff_t>(y0) * R + 4 * x0;
            const std::uint8_t* bottom = top + R;
            for (int k = 0; k < 3; ++k) {
                const int byte = 2 - k;  // red, green, blue planes from B G R A pixels
                const double value = (bottom[byte] * (1 - fx) + bottom[4 + byte] * fx) * fy +
                                     (top[byte] * (1 - fx) + top[4 + byte] * fx) * (1 - fy);
                // The layout is plane by plane: red for every pixel, then green, then blue, each
                // row-major over 112 × 112.
                out[static_cast<std::size_t>(k * planeSize + r * side + c)] = static_cast<float>(value);
                total += value;
            }
        }
    }

    // A dim room still gives the model a face it knows how to read, but never
    // more than three times brighter, where noise would take over.
    const double mean = total / inputSize;
    // A mean of 55 gives a gain of 2. A mean of 20 would give 5.5 and is capped at 3. Means at or
    // below 1, or at or above 110, are left unchanged, and every value is held at 255.
    if (mean > 1 && mean < 110) {
        const float gain = static_cast<float>(std::min(110.0 / mean, 3.0));
        for (float& v : out) v = std::min(v * gain, 255.0f);
    }
    return out;
}

std::optional<Embedding> FaceAnalyzer::embed(const std::vector<float>& input) {
    // A failed prediction gives nothing, and so does a sum of squares that is zero, NaN or
    // infinite.
    std::optional<std::vector<float>> output = model_->predict(input);
    if (!output) return std::nullopt;
    double squares = 0;
    for (float v : *output) squares += static_cast<double>(v) * v;
    if (!(squares > 0) || !std::isfinite(squares)) return std::nullopt;
    const double norm = std::sqrt(squares);
    for (float& v : *output) v = static_cast<float>(v / norm);
    return output;
}

float FaceAnalyzer::aspect(const std::vector<Point>& points) {
    if (points.empty()) return 0;
    double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (const Point& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    if (!(minX < maxX)) return 0;
    return static_cast<float>((maxY - minY) / (maxX - minX));
}

// Runs each backend and the model once on a black 640 × 480 frame and discards the results.
// Fitting the template to itself gives crop a valid transform.
void FaceAnalyzer::warm() {
    const Frame frame = Frame::blank(640, 480);
    backends_.faces->detectFaces(frame);
    backends_.landmarks->landmarks(frame, {0.3, 0.3, 0.4, 0.4});
    backends_.rectangles->detectRectangles(frame, screenOutlines);
    const Similarity identity = Similarity::fit(alignmentTemplate(), alignmentTemplate());
    if (const auto input = crop(frame, identity)) embed(*input);
}
