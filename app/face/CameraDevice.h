#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/face/Frame.h"

// Whether the application may use the camera, with the numbers the status
// line and the logs show.
enum class CameraAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// One capture source behind the camera: a real device or a stand-in. Camera
// calls configure and start from its callers' threads, reads frames on a
// capture thread of its own, and never calls two of these at once except
// interrupt, which may come from any thread while nextFrame waits.
class CameraDevice {
public:
    virtual ~CameraDevice() = default;

    // Finds the source and settles its format without holding on to it, so
    // that the device stays free for other programs between scans. Gives the
    // failure's description, or nothing when the source is ready.
    virtual std::optional<std::string> configure() = 0;
    // Opens the configured source and begins capture; the failure, if any.
    virtual std::optional<std::string> start() = 0;
    // The next frame, waiting for it; nothing once capture has ended: after
    // interrupt, at the end of a replay, or when the device failed or went
    // away.
    virtual std::optional<Frame> nextFrame() = 0;
    // Makes a waiting or later nextFrame give nothing soon. Any thread.
    virtual void interrupt() = 0;
    // Releases the source once nextFrame is no longer called.
    virtual void stop() = 0;

    // Whether this source may be used now. Touches the device only to see
    // whether it opens.
    virtual CameraAuthorization authorization() = 0;
};

// This platform's capture source, not yet touched; defined by the platform
// backend.
std::unique_ptr<CameraDevice> platformCameraDevice();
