#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "app/face/CameraDevice.h"

// One /dev/video<N> node, as probing found it.
struct VideoNode {
    enum class Access { capture, other, refused };  // other: opens but cannot capture, or cannot be opened at all
    std::filesystem::path path;
    Access access = Access::other;
    std::string error;  // the system's words when it did not open
};

namespace VideoNodes {

// The video<N> nodes of `devDir` in number order, each opened and asked what
// it can do (nothing is streamed).
std::vector<VideoNode> probe(const std::filesystem::path& devDir);
// The node to capture from: the first that can.
std::optional<VideoNode> chosen(const std::vector<VideoNode>& nodes);
// Authorised when a node can capture; denied when none can and one refused us.
CameraAuthorization authorization(const std::vector<VideoNode>& nodes);
// Why no node can be used: the system's refusal of the first node that
// refused us, else that there is no camera.
std::string unavailable(const std::vector<VideoNode>& nodes);

}  // namespace VideoNodes

// The first V4L2 node that can capture, through OpenCV, at 640 x 480 where
// the device offers it, else 1280 x 720, else at its default size.
class V4l2CameraDevice : public CameraDevice {
public:
    explicit V4l2CameraDevice(std::filesystem::path devDir = "/dev");

    std::optional<std::string> configure() override;
    std::optional<std::string> start() override;
    std::optional<Frame> nextFrame() override;
    void interrupt() override;
    void stop() override;
    CameraAuthorization authorization() override;

private:
    std::filesystem::path devDir_;
    std::filesystem::path node_;
    std::optional<cv::Size> preset_;
    cv::VideoCapture capture_;
    std::atomic<bool> interrupted_ = false;
};
