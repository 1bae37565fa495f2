/*
 * Replays a video file or a folder of images as a live camera. configure runs first: it checks the
 * source, decides between folder and video, lists and sorts the images, and fixes the interval
 * between frames. start then opens the video and resets the schedule. nextFrame waits for each
 * frame's due time and skips frames already overtaken. interrupt wakes a waiting nextFrame through
 * the shared mutex and condition variable, making it return nothing.
 */
#include "platform/linux/ReplayCameraDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "platform/linux/CvFrame.h"
#include "platform/linux/MediaFiles.h"

namespace {

// The upper bound for both VEYRA_CAMERA_FPS and a video's own rate; above it, a rate is refused or
// ignored.
constexpr double kMaximumRate = 1000;

// Frames a second from text; nothing unless it is a sensible positive number.
std::optional<double> parseRate(const std::string& text) {
    double rate = 0;
    const char* last = text.data() + text.size();
    // from_chars must consume the whole text: "30" gives 30, while "30fps", "inf" or "0" give
    // nothing.
    auto [end, error] = std::from_chars(text.data(), last, rate);
    if (error != std::errc() || end != last || !std::isfinite(rate) || rate <= 0 || rate > kMaximumRate)
        return std::nullopt;
    return rate;
}

// Empty when `path` can be opened for reading, else the system's words.
std::string openError(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

bool openVideo(cv::VideoCapture& video, const std::filesystem::path& file) {
    try {
        return video.open(file.string(), cv::CAP_FFMPEG) && video.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

bool isImage(const std::filesystem::path& file) {
    try {
        return cv::haveImageReader(file.string());
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

ReplayCameraDevice::ReplayCameraDevice(std::filesystem::path source, std::string rate)
    : source_(std::move(source)), rate_(std::move(rate)) {}

std::optional<std::string> ReplayCameraDevice::configure() {
    std::error_code error;
    const auto status = std::filesystem::status(source_, error);
    // A missing source reads like a machine with no camera; one that exists but cannot be opened
    // reports the system's reason.
    if (!std::filesystem::exists(status)) return "no built-in camera found";
    if (const std::string refused = openError(source_); !refused.empty()) return source_.string() + ": " + refused;

    std::optional<double> rate;
    if (!rate_.empty()) {
        rate = parseRate(rate_);
        if (!rate) return "VEYRA_CAMERA_FPS is not a frame rate: " + rate_;
    }

    folder_ = std::filesystem::is_directory(status);
    images_.clear();
    if (folder_) {
        // With the error-code form, an unreadable folder ends the loop instead of throwing,
        // leaving images_ empty.
        for (const auto& entry : std::filesystem::directory_iterator(source_, error)) {
            if (entry.is_regular_file(error) && isImage(entry.path())) images_.push_back(entry.path());
        }
        std::sort(images_.begin(), images_.end(),
                  [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
        if (images_.empty()) return source_.string() + " holds no images";
    } else {
        cv::VideoCapture video;
        if (!openVideo(video, source_)) return source_.string() + " cannot be read as a video";
        const double own = video.get(cv::CAP_PROP_FPS);
        // An explicit rate wins; otherwise a usable rate from the video's own metadata, else
        // kImagesPerSecond.
        if (!rate && std::isfinite(own) && own > 0 && own <= kMaximumRate) rate = own;
    }
    const double perSecond = rate.value_or(kImagesPerSecond);
    // At 25 frames a second, for example, frames come 40 ms apart.
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
    return std::nullopt;
}

std::optional<std::string> ReplayCameraDevice::start() {
    {
        std::lock_guard lock(mutex_);
        interrupting_ = false;
    }
    // The video in configure was only a local probe; opening the stream here is what makes each
    // start replay from the first frame.
    if (!folder_ && !openVideo(video_, source_)) return source_.string() + " cannot be read as a video";
    index_ = 0;
    startTime_ = Clock::now();
    return std::nullopt;
}

bool ReplayCameraDevice::waitUntilDue() {
    // Frame n is due at startTime_ plus n intervals, so lateness never accumulates: at 40 ms,
    // frame 3 is due 120 ms after start whatever happened before.
    const auto due = startTime_ + interval_ * static_cast<Clock::rep>(index_);
    std::unique_lock lock(mutex_);
    // wait_until returns the predicate, true when interrupted, hence the negation; an interrupt
    // set before the wait is seen at once.
    return !interrupted_.wait_until(lock, due, [&] { return interrupting_; });
}

bool ReplayCameraDevice::behindSchedule() const {
    return Clock::now() >= startTime_ + interval_ * static_cast<Clock::rep>(index_ + 1);
}

std::optional<Frame> ReplayCameraDevice::nextFrame() { return folder_ ? nextImage() : nextVideoFrame(); }

std::optional<Frame> ReplayCameraDevice::nextImage() {
    for (;;) {
        if (index_ >= images_.size() || !waitUntilDue()) return std::nullopt;
        // The last image is never skipped, so a slow machine still delivers the end of the folder.
        const bool skip = index_ + 1 < images_.size() && behindSchedule();
        const std::size_t index = index_++;
        if (skip) continue;
        // An image that can no longer be read is a lost frame, not the end.
        if (auto frame = MediaFiles::readImage(images_[index])) return frame;
    }
}

std::optional<Frame> ReplayCameraDevice::nextVideoFrame() {
    for (;;) {
        if (!waitUntilDue()) return std::nullopt;
        const bool skip = behindSchedule();
        ++index_;
        try {
            if (skip) {
                // grab advances the stream without decoding, which keeps catching up cheap.
                if (!video_.grab()) return std::nullopt;
                continue;
            }
            cv::Mat image;
            if (!video_.read(image) || image.empty()) return std::nullopt;
            return frameFromImage(image);
        } catch (const cv::Exception&) {
            return std::nullopt;
        }
    }
}

void ReplayCameraDevice::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupting_ = true;
    }
    interrupted_.notify_all();
}

void ReplayCameraDevice::stop() {
    if (video_.isOpened()) video_.release();
}

CameraAuthorization ReplayCameraDevice::authorization() {
    std::error_code error;
    if (!std::filesystem::exists(source_, error)) return CameraAuthorization::notDetermined;
    // notDetermined when nothing is there, denied when the source exists but cannot be opened.
    return openError(source_).empty() ? CameraAuthorization::authorized : CameraAuthorization::denied;
}
