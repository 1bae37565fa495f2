#include "app/face/Camera.h"

#include <system_error>
#include <utility>

#include "app/core/VeyraError.h"

std::optional<Frame> CameraSession::latestFrame() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

void CameraSession::show(std::optional<Frame> frame) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(frame);
}

Camera::Camera(std::unique_ptr<CameraDevice> device) : device_(std::move(device)) {}

Camera::~Camera() { stop(); }

void Camera::prepare() {
    std::lock_guard lock(control_);
    prepareLocked();
}

void Camera::prepareLocked() {
    if (configured_) return;
    if (auto failure = device_->configure()) throw VeyraError(*failure);
    configured_ = true;
}

void Camera::start(Handler handler) {
    std::lock_guard lock(control_);
    prepareLocked();
    queue_.sync([&] { handler_ = std::move(handler); });
    if (running_) return;
    if (auto failure = device_->start()) {
        queue_.sync([&] { handler_ = nullptr; });
        throw VeyraError(*failure);
    }
    // Running only once the thread exists: a stop or the destructor would
    // otherwise join a thread that never started and end the process.
    try {
        capture_ = std::thread([this] { capture(); });
    } catch (const std::system_error& error) {
        device_->stop();
        queue_.sync([&] { handler_ = nullptr; });
        throw VeyraError(std::string("cannot start the capture thread: ") + error.what());
    }
    running_ = true;
}

void Camera::stop() {
    std::lock_guard lock(control_);
    if (!running_) return;
    device_->interrupt();
    capture_.join();
    device_->stop();
    running_ = false;
    session_->show(std::nullopt);
    {
        // A frame captured before the stop but not yet handled is dropped.
        std::lock_guard waiting(waitingMutex_);
        waiting_.reset();
    }
    queue_.sync([&] { handler_ = nullptr; });
}

void Camera::capture() {
    setCurrentThreadName("veyra.capture");
    while (std::optional<Frame> frame = device_->nextFrame()) {
        session_->show(*frame);
        offer(std::move(*frame));
    }
    // Capture ended on its own (the device went away, or a replay ran out):
    // the preview must not freeze on the last frame.
    session_->show(std::nullopt);
}

void Camera::offer(Frame frame) {
    bool queued;
    {
        std::lock_guard lock(waitingMutex_);
        queued = waiting_.has_value();
        waiting_ = std::move(frame);
    }
    // A delivery is already on its way for the frame just replaced; it will
    // pick up this one instead.
    if (!queued) queue_.async([this] { deliver(); });
}

void Camera::deliver() {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(waitingMutex_);
        frame.swap(waiting_);
    }
    if (frame && handler_) handler_(*frame);
}
