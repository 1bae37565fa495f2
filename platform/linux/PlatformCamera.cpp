#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/core/Dispatch.h"
#include "app/face/Camera.h"
#include "app/store/Log.h"
#include "platform/linux/V4l2CameraDevice.h"
#ifdef VEYRA_REPLAY_CAMERA
#include "platform/linux/ReplayCameraDevice.h"
#endif

// The replay camera exists only in builds made for tests and the demo. The
// build people install answers sudo, so nothing in its environment may put a
// recorded face where the camera should be: there VEYRA_CAMERA is ignored,
// and the code that would read it is not compiled in at all.
std::unique_ptr<CameraDevice> platformCameraDevice() {
    const char* replay = std::getenv("VEYRA_CAMERA");
    if (replay && *replay) {
#ifdef VEYRA_REPLAY_CAMERA
        const char* rate = std::getenv("VEYRA_CAMERA_FPS");
        return std::make_unique<ReplayCameraDevice>(replay, rate ? rate : "");
#else
        // Once: the status refresh asks for the camera every second.
        static std::once_flag said;
        std::call_once(said, [] { log("camera: VEYRA_CAMERA is ignored, this build reads only the camera"); });
#endif
    }
    return std::make_unique<V4l2CameraDevice>();
}

Camera::Camera() : Camera(platformCameraDevice()) {}

CameraAuthorization Camera::authorizationStatus() { return platformCameraDevice()->authorization(); }

void Camera::requestAccess(std::function<void(bool granted)> answer) {
    // Nobody is asked here: access is what the device's permissions allow, and
    // the answer comes off the caller's thread as it would from a prompt.
    Dispatch::global(
        [answer = std::move(answer)] { answer(authorizationStatus() == CameraAuthorization::authorized); });
}
