// The application's camera in the build people install. This program compiles
// the platform's choice of camera source as that build does, without the
// replay camera: VEYRA_CAMERA naming a perfectly playable clip must not put
// it where the camera should be.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/core/Dispatch.h"
#include "app/face/Camera.h"
#include "app/store/Log.h"
#include "platform/linux/ReplayCameraDevice.h"
#include "platform/linux/V4l2CameraDevice.h"

#ifdef VEYRA_REPLAY_CAMERA
#error "this test stands for the build without the replay camera"
#endif

namespace {

class InstalledCamera : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "veyra-camera-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder = name;
        // A folder of images is a replay source that always plays.
        const cv::Mat grey(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
        for (const char* image : {"0001.png", "0002.png"}) ASSERT_TRUE(cv::imwrite((folder / image).string(), grey));
        ::setenv("VEYRA_CAMERA", folder.c_str(), 1);
        ::setenv("VEYRA_CAMERA_FPS", "30", 1);
        // The log line goes to a log of its own, not the tester's.
        ::setenv("HOME", folder.c_str(), 1);
    }
    void TearDown() override {
        logQueue().sync([] {});
        ::unsetenv("VEYRA_CAMERA");
        ::unsetenv("VEYRA_CAMERA_FPS");
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
};

TEST_F(InstalledCamera, IgnoresAReplaySourceInTheEnvironmentAndSaysSoOnce) {
    // The clip would play: the stand-in itself is not what is being refused.
    ASSERT_EQ(ReplayCameraDevice(folder, "").authorization(), CameraAuthorization::authorized);

    ::testing::internal::CaptureStdout();
    const std::unique_ptr<CameraDevice> device = platformCameraDevice();
    const std::unique_ptr<CameraDevice> again = platformCameraDevice();
    const CameraAuthorization status = Camera::authorizationStatus();
    const std::string said = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(dynamic_cast<ReplayCameraDevice*>(device.get()), nullptr);
    EXPECT_NE(dynamic_cast<V4l2CameraDevice*>(device.get()), nullptr) << "the camera itself";
    EXPECT_NE(dynamic_cast<V4l2CameraDevice*>(again.get()), nullptr);
    // What the machine's own video nodes say, whatever they are here.
    EXPECT_EQ(status, V4l2CameraDevice().authorization());

    const std::string line = "camera: VEYRA_CAMERA is ignored, this build reads only the camera\n";
    const std::size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once, not at every status refresh\n" << said;
}

}  // namespace
