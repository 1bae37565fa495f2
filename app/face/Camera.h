#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/core/Dispatch.h"
#include "app/face/CameraDevice.h"
#include "app/face/Frame.h"

// What the interface shows as the live preview: the newest captured frame
// while the camera runs. Safe to read from any thread.
class CameraSession {
public:
    std::optional<Frame> latestFrame() const;

private:
    friend class Camera;
    void show(std::optional<Frame> frame);

    mutable std::mutex mutex_;
    std::optional<Frame> latest_;
};

// The camera as a stream of 32-bit BGRA frames delivered to one handler on
// the serial queue "veyra.camera". Configured lazily, started and stopped
// once per scan; after any trouble the owner throws it away and builds a new
// one rather than reconfiguring it.
class Camera {
public:
    using Handler = std::function<void(const Frame&)>;

    // The platform's camera; no device is touched. Defined by the platform
    // backend.
    Camera();
    explicit Camera(std::unique_ptr<CameraDevice> device);
    // Stops the camera if it runs.
    ~Camera();

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Configures the source once; later calls after a success do nothing.
    // Throws VeyraError.
    void prepare();
    // Prepares, sets the handler on the queue, and starts capture; returns
    // when the source runs. Throws VeyraError, and then no handler is set.
    // Not to be called from the handler.
    void start(Handler handler);
    // Ends capture, then clears the handler on the queue. Once it returns no
    // frame reaches the handler, including frames captured but not yet
    // handled. Not to be called from the handler.
    void stop();

    DispatchQueue& queue() { return queue_; }
    std::shared_ptr<const CameraSession> session() const { return session_; }

    // Whether the platform's camera may be used now. Defined by the platform
    // backend, like requestAccess.
    static CameraAuthorization authorizationStatus();
    // Asks for camera access; `answer` receives whether it was granted, on a
    // global queue.
    static void requestAccess(std::function<void(bool granted)> answer);

private:
    void prepareLocked();
    void capture();
    void offer(Frame frame);
    void deliver();

    std::unique_ptr<CameraDevice> device_;
    std::shared_ptr<CameraSession> session_ = std::make_shared<CameraSession>();

    std::mutex control_;  // configured_, running_, capture_
    bool configured_ = false;
    bool running_ = false;
    std::thread capture_;

    // At most one captured frame waits for the queue: a newer frame replaces
    // it, so the handler always gets the newest and never a backlog.
    std::mutex waitingMutex_;
    std::optional<Frame> waiting_;

    Handler handler_;  // only touched on queue_

    // Declared last so that it is destroyed first, while everything its work
    // touches still exists.
    DispatchQueue queue_{"veyra.camera"};
};
