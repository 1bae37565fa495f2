/*
 * Finds a V4L2 camera under a device directory and captures frames from it through OpenCV. probe
 * lists the video<N> entries in number order and opens each to classify it as capture, other or
 * refused; chosen, authorization and unavailable only read that list. configure picks the first
 * capture node, opens it on trial to learn which preset size the device takes, and records node
 * and size; start opens the node again and reapplies the size. nextFrame reads until interrupt
 * sets an atomic flag, which another thread may do, and stop releases the device.
 */
#include "platform/linux/V4l2CameraDevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/linux/CvFrame.h"

namespace {

const char* const kNoCamera = "no built-in camera found";
const char* const kCannotConfigure = "cannot configure the camera";

std::optional<unsigned> nodeNumber(const std::string& name) {
    constexpr std::string_view prefix = "video";
    // Accepts "video" followed only by digits: "video2" gives 2, while "video", "video2a" or
    // "video-1" give nothing.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last) return std::nullopt;
    return number;
}

VideoNode probeNode(const std::filesystem::path& path) {
    VideoNode node{path, VideoNode::Access::other, {}};
    // O_NONBLOCK keeps open from waiting on the device; it is only queried, never streamed.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        node.error = std::strerror(error);
        // Only permission errors count as refused; a busy or vanished node stays other, its
        // message kept.
        if (error == EACCES || error == EPERM) node.access = VideoNode::Access::refused;
        return node;
    }
    v4l2_capability capability{};
    if (::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
        // A camera also shows metadata nodes; only the one with the capture
        // capability gives pictures.
        const std::uint32_t caps =
            (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
        if (caps & V4L2_CAP_VIDEO_CAPTURE) node.access = VideoNode::Access::capture;
    }
    ::close(fd);
    return node;
}

bool openCapture(cv::VideoCapture& capture, const std::filesystem::path& node) {
    try {
        // OpenCV may throw instead of failing; both count as not opened.
        return capture.open(node.string(), cv::CAP_V4L2) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

cv::Size currentSize(cv::VideoCapture& capture) {
    return {static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
            static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT))};
}

void requestSize(cv::VideoCapture& capture, cv::Size size) {
    capture.set(cv::CAP_PROP_FRAME_WIDTH, size.width);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
}

}  // namespace

namespace VideoNodes {

std::vector<VideoNode> probe(const std::filesystem::path& devDir) {
    std::vector<std::pair<unsigned, std::filesystem::path>> found;
    std::error_code error;
    // The error_code form makes a missing or unreadable directory give no nodes instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(devDir, error)) {
        if (auto number = nodeNumber(entry.path().filename().string())) found.emplace_back(*number, entry.path());
    }
    // Sorted by number, so video10 follows video2 rather than coming before it by name.
    std::sort(found.begin(), found.end());
    std::vector<VideoNode> nodes;
    for (const auto& [number, path] : found) nodes.push_back(probeNode(path));
    return nodes;
}

std::optional<VideoNode> chosen(const std::vector<VideoNode>& nodes) {
    for (const auto& node : nodes) {
        if (node.access == VideoNode::Access::capture) return node;
    }
    return std::nullopt;
}

CameraAuthorization authorization(const std::vector<VideoNode>& nodes) {
    // One capture node outweighs any refusals.
    if (chosen(nodes)) return CameraAuthorization::authorized;
    for (const auto& node : nodes) {
        if (node.access == VideoNode::Access::refused) return CameraAuthorization::denied;
    }
    // No camera to ask about: whether access would be granted is unknown.
    return CameraAuthorization::notDetermined;
}

std::string unavailable(const std::vector<VideoNode>& nodes) {
    for (const auto& node : nodes) {
        // The first refusal in number order.
        if (node.access == VideoNode::Access::refused) return node.path.string() + ": " + node.error;
    }
    return kNoCamera;
}

}  // namespace VideoNodes

V4l2CameraDevice::V4l2CameraDevice(std::filesystem::path devDir) : devDir_(std::move(devDir)) {}

std::optional<std::string> V4l2CameraDevice::configure() {
    const std::vector<VideoNode> nodes = VideoNodes::probe(devDir_);
    const std::optional<VideoNode> node = VideoNodes::chosen(nodes);
    if (!node) return VideoNodes::unavailable(nodes);

    cv::VideoCapture trial;
    if (!openCapture(trial, node->path)) return kCannotConfigure;
    const cv::Size original = currentSize(trial);
    // Cleared so a size from an earlier configure does not linger.
    preset_.reset();
    // A size counts only when the device reports back exactly that size; a device that turns 640 x
    // 480 into 640 x 360 goes on to 1280 x 720.
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)}) {
        requestSize(trial, size);
        if (currentSize(trial) == size) {
            preset_ = size;
            break;
        }
    }
    // Neither preset: the device keeps the size it had.
    if (!preset_) requestSize(trial, original);
    // Released so start can open the device afresh.
    trial.release();
    node_ = node->path;
    return std::nullopt;
}

std::optional<std::string> V4l2CameraDevice::start() {
    // Clears an interrupt left from an earlier capture.
    interrupted_ = false;
    if (!openCapture(capture_, node_)) {
        // The device may have gone or been locked down since it was configured;
        // the system says which.
        const VideoNode node = probeNode(node_);
        // A node that still probes as capture points to OpenCV, so the generic message; otherwise
        // the system's reason.
        return node.access == VideoNode::Access::capture ? std::string(kCannotConfigure)
                                                         : node_.string() + ": " + node.error;
    }
    if (preset_) requestSize(capture_, *preset_);
    return std::nullopt;
}

std::optional<Frame> V4l2CameraDevice::nextFrame() {
    if (interrupted_) return std::nullopt;
    cv::Mat image;
    bool read = false;
    try {
        read = capture_.read(image);
    } catch (const cv::Exception&) {
        read = false;
    }
    // A device unplugged in the middle of a scan fails its read: capture ends.
    if (!read || image.empty() || interrupted_) return std::nullopt;
    return frameFromImage(image);
}

void V4l2CameraDevice::interrupt() { interrupted_ = true; }

void V4l2CameraDevice::stop() { capture_.release(); }

// Probes the directory afresh on each call.
CameraAuthorization V4l2CameraDevice::authorization() { return VideoNodes::authorization(VideoNodes::probe(devDir_)); }
