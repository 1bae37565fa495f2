#include <cstdlib>
#include <memory>

#include "app/core/Dispatch.h"
#include "app/face/Camera.h"
#include "platform/linux/ReplayCameraDevice.h"
#include "platform/linux/V4l2CameraDevice.h"

std::unique_ptr<CameraDevice> platformCameraDevice() {
    const char* replay = std::getenv("VEYRA_CAMERA");
    if (replay && *replay) {
        const char* rate = std::getenv("VEYRA_CAMERA_FPS");
        return std::make_unique<ReplayCameraDevice>(replay, rate ? rate : "");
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
