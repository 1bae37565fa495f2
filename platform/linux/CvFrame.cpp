/*
 * Bridges OpenCV images and Frames: a BGRA Mat becomes a Frame that shares its buffer, other
 * images are first converted to BGRA, and a locked Frame can be viewed as a Mat.
 */
#include "platform/linux/CvFrame.h"

#include <memory>

#include <opencv2/imgproc.hpp>

Frame frameFromMat(const cv::Mat& bgra) {
    CV_Assert(bgra.type() == CV_8UC4);
    auto owner = std::make_shared<cv::Mat>(bgra);
    // The aliasing constructor points at the pixels while owning the Mat copy, whose reference
    // count keeps the buffer alive.
    std::shared_ptr<const std::uint8_t> pixels(owner, owner->data);
    return Frame(bgra.cols, bgra.rows, static_cast<int>(bgra.step[0]), std::move(pixels));
}

Frame frameFromImage(const cv::Mat& image) {
    cv::Mat bgra;
    switch (image.channels()) {
        case 1:
            cv::cvtColor(image, bgra, cv::COLOR_GRAY2BGRA);
            break;
        case 3:
            cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA);
            break;
        default:
            // Any channel count other than 1 or 3 is only cloned, so anything but 8-bit BGRA fails
            // frameFromMat's assertion.
            bgra = image.clone();
            break;
    }
    return frameFromMat(bgra);
}

cv::Mat matView(const Frame& frame, const Frame::ReadLock& lock) {
    if (!lock) return {};
    // Passing the frame's row stride keeps any padding at the end of each row.
    return cv::Mat(frame.height(), frame.width(), CV_8UC4, const_cast<std::uint8_t*>(lock.data()),
                   static_cast<std::size_t>(frame.bytesPerRow()));
}
