#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "app/face/CameraDevice.h"

// A stand-in for the camera in tests, demonstrations and benchmarks: a video
// file delivered in real time at its own frame rate, or a folder of images
// delivered in name order at 30 frames a second. Each start replays from the
// beginning; the end of the source ends capture. Where the machine falls
// behind, frames whose time has passed are skipped, as a camera would not
// have waited for it.
class ReplayCameraDevice : public CameraDevice {
public:
    static constexpr double kImagesPerSecond = 30;

    // `rate`: frames a second to deliver at instead of the source's own, as
    // text; empty for the source's own.
    ReplayCameraDevice(std::filesystem::path source, std::string rate);

    std::optional<std::string> configure() override;
    std::optional<std::string> start() override;
    std::optional<Frame> nextFrame() override;
    void interrupt() override;
    void stop() override;
    CameraAuthorization authorization() override;

private:
    using Clock = std::chrono::steady_clock;

    // Waits until frame `index_` is due; false when interrupted first.
    bool waitUntilDue();
    // True when the frame after `index_` is already due.
    bool behindSchedule() const;
    std::optional<Frame> nextImage();
    std::optional<Frame> nextVideoFrame();

    std::filesystem::path source_;
    std::string rate_;

    bool folder_ = false;
    std::vector<std::filesystem::path> images_;
    Clock::duration interval_{};
    cv::VideoCapture video_;
    Clock::time_point startTime_;
    std::size_t index_ = 0;

    std::mutex mutex_;
    std::condition_variable interrupted_;
    bool interrupting_ = false;
};
