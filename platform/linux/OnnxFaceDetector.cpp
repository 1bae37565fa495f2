/*
 * Finds faces in a frame with an ONNX network run through OpenCV's DNN module. The frame is padded
 * to 4:3, shrunk to 320 by 240 and normalised. The network's scores and boxes are then filtered by
 * score, sorted and thinned of overlaps. Each kept box is reshaped by the measured HOG factors and
 * returned as fractions of the frame. The constructor loads the network once and throws VeyraError
 * when the file is missing or unreadable; detectFaces reports failures in its result instead of
 * throwing.
 */
#include "platform/linux/OnnxFaceDetector.h"

#include <algorithm>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "app/core/VeyraError.h"
#include "platform/linux/CvFrame.h"

namespace {

constexpr int inputWidth = 320;
constexpr int inputHeight = 240;
constexpr int priorCount = 4420;

// Measured against dlib's HOG boxes on the shared photos: the HOG box is 8 %
// wider, 17 % shorter and sits 3 % of the height lower.
constexpr double widthScale = 1.08;
constexpr double heightScale = 0.83;
constexpr double centreDrop = 0.03;

struct Candidate {
    cv::Rect2d box;  // pixels, origin top left
    float score;
};

// Intersection over the smaller area: 1 whenever one box lies wholly inside the other, however
// different their sizes.
double overlapOfSmaller(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    const double smaller = std::min(a.area(), b.area());
    return smaller > 0 ? inter / smaller : 0;
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    const double uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0;
}

}  // namespace

OnnxFaceDetector::OnnxFaceDetector(const std::filesystem::path& resources) {
    const std::filesystem::path file = resources / modelResource;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw VeyraError(std::string(modelResource) + " is missing from the app bundle");
    try {
        net_ = cv::dnn::readNetFromONNX(file.string());
    } catch (const cv::Exception& e) {
        throw VeyraError(std::string(modelResource) + " could not be loaded: " + e.msg);
    }
}

FaceDetection OnnxFaceDetector::detectFaces(const Frame& frame) {
    const Frame::ReadLock lock(frame);
    const cv::Mat image = matView(frame, lock);
    if (image.empty()) return {{}, std::string("the frame's pixel data cannot be reached")};

    // Pad to the network's 4:3 rather than stretch, so faces keep their shape
    // whatever the camera's aspect.
    const int paddedWidth = std::max(image.cols, (image.rows * 4 + 2) / 3);
    // For 1280 by 720 the padded width stays 1280 and the padded height becomes (3840+3)/4 = 960,
    // so the scale is 0.25, the image fills 320 by 180 and the bottom 60 rows stay black. Padding
    // lies only right and bottom, so network coordinates times the padded size are image pixels.
    const int paddedHeight = std::max(image.rows, (image.cols * 3 + 3) / 4);
    const double scale = static_cast<double>(inputWidth) / paddedWidth;
    cv::Mat input(inputHeight, inputWidth, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Size fitted(std::min(inputWidth, static_cast<int>(image.cols * scale + 0.5)),
                          std::min(inputHeight, static_cast<int>(image.rows * scale + 0.5)));
    cv::Mat resized;
    cv::resize(image, resized, fitted, 0, 0, cv::INTER_AREA);
    cv::cvtColor(resized, input(cv::Rect(0, 0, fitted.width, fitted.height)), cv::COLOR_BGRA2RGB);

    std::vector<cv::Mat> outputs;
    try {
        // Maps each channel value v to (v − 127) / 128; the input is already RGB, so no channel
        // swap and no crop.
        const cv::Mat blob = cv::dnn::blobFromImage(input, 1 / 128.0, {}, cv::Scalar(127, 127, 127), false, false);
        net_.setInput(blob);
        net_.forward(outputs, std::vector<cv::String>{"scores", "boxes"});
    } catch (const cv::Exception& e) {
        return {{}, e.msg};
    }
    // Each prior must come with two scores and four box coordinates, or the indexing below would
    // run past the buffers.
    if (outputs.size() != 2 || outputs[0].total() != 2 * priorCount || outputs[1].total() != 4 * priorCount)
        return {{}, std::string("the face detector gave outputs of an unexpected shape")};

    const float* scores = outputs[0].ptr<float>();
    const float* boxes = outputs[1].ptr<float>();
    std::vector<Candidate> candidates;
    for (int i = 0; i < priorCount; ++i) {
        // The second of each prior's two scores is the one compared with minimumScore.
        const float score = scores[2 * i + 1];
        if (score < minimumScore) continue;
        const float* b = boxes + 4 * i;
        const cv::Rect2d box(b[0] * paddedWidth, b[1] * paddedHeight, (b[2] - b[0]) * paddedWidth,
                             (b[3] - b[1]) * paddedHeight);
        if (box.width > 0 && box.height > 0) candidates.push_back({box, score});
    }
    // Stable, so candidates with equal scores keep the network's order and the result does not
    // vary between runs.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& l, const Candidate& r) { return l.score > r.score; });

    // Keep the strongest of overlapping boxes; a box mostly inside a stronger
    // one is the same face seen at another anchor size, not a second face.
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
            // A 100-pixel square inside a 200-pixel one has an IoU of only 0.25 but an
            // overlap-of-smaller of 1, so it is dropped.
            return iou(k.box, c.box) > 0.4 || overlapOfSmaller(k.box, c.box) > 0.7;
        });
        if (!duplicate) kept.push_back(c);
    }

    FaceDetection detection;
    const double W = image.cols, H = image.rows;
    for (const Candidate& c : kept) {
        const double w = c.box.width * widthScale, h = c.box.height * heightScale;
        const double cx = c.box.x + c.box.width / 2;
        const double cy = c.box.y + c.box.height / 2 + centreDrop * c.box.height;
        const double top = cy - h / 2;
        // The vertical value is flipped to the box's lower edge measured up from the frame's
        // bottom: a top of 100 and a height of 200 in 720 rows gives 1 − 300/720 ≈ 0.58.
        detection.faces.push_back({(cx - w / 2) / W, 1 - (top + h) / H, w / W, h / H});
    }
    return detection;
}
