/*
 * Decodes still images and videos through OpenCV into frames, bringing deeper samples down to
 * eight bits; forEachFrame tries a file as a still image first and only then opens it as a video
 * through the FFmpeg backend.
 */
#include "platform/linux/MediaFiles.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "platform/linux/CvFrame.h"

namespace MediaFiles {

namespace {

cv::Mat eightBit(const cv::Mat& image) {
    // Sixteen-bit samples are divided by 257 so that 65535 lands on 255; other depths convert
    // unscaled, saturating at 0 and 255.
    if (image.depth() == CV_8U) return image;
    cv::Mat converted;
    image.convertTo(converted, CV_8U, image.depth() == CV_16U ? 1.0 / 257 : 1.0);
    return converted;
}

}  // namespace

std::optional<Frame> readImage(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    try {
        if (!cv::haveImageReader(file.string())) return std::nullopt;
        const cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        if (image.empty()) return std::nullopt;
        return frameFromImage(eightBit(image));
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

bool forEachFrame(const std::filesystem::path& file, const std::function<bool(int, const Frame&)>& frame) {
    if (const std::optional<Frame> image = readImage(file)) {
        // A still image is the single frame, index 0; the callback's answer changes nothing, as no
        // frame follows.
        frame(0, *image);
        return true;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    cv::VideoCapture video;
    try {
        if (!video.open(file.string(), cv::CAP_FFMPEG)) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    cv::Mat image;
    bool any = false;
    for (int index = 0; video.read(image) && !image.empty(); ++index) {
        any = true;
        if (!frame(index, frameFromImage(eightBit(image)))) break;
    }
    // True once at least one frame was decoded, even if the callback stopped the walk early.
    return any;
}

}  // namespace MediaFiles
