/*
 * Drives Camera through a scripted FakeCameraDevice, through ReplayCameraDevice over clips and
 * image folders, and through V4l2CameraDevice over directories laid out like a device folder. It
 * also checks the VideoNodes helpers that pick a node and map its permissions. Recorder wraps
 * every handler so that it counts frames that arrive off the camera's queue or after stop. Tests
 * poll through waitFor, which runs the main dispatch loop until a predicate holds. The FakeCamera
 * fixture shares one Record with each device it builds, so tests read the device's counts of
 * configures, starts, stops and reads after acting on the Camera.
 */
#include "app/face/Camera.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/core/Dispatch.h"
#include "app/core/VeyraError.h"
#include "platform/linux/ReplayCameraDevice.h"
#include "platform/linux/V4l2CameraDevice.h"
#include "tests/support/FakeCameraDevice.h"
#include "tests/support/SharedFaces.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: only keeps a broken test from hanging.
constexpr auto kPatience = 20s;

// Tests put the result of Dispatch::runMain under ASSERT_TRUE, so a wait that never finishes ends
// the test instead of letting it check half-delivered frames.
bool waitFor(const std::function<bool()>& done) { return Dispatch::runMain(done, kPatience); }

// Collects what reaches a camera's handler, and whether it came on the
// camera's queue.
class Recorder {
public:
    explicit Recorder(Camera& camera) : camera_(camera) {}

    // The lambda captures this, so the Recorder must outlive every run that uses the handler. The
    // sleep happens before the lock is taken, so a slow handler never blocks frames(), count() or
    // numbers() on the test thread.
    Camera::Handler handler(std::chrono::milliseconds work = 0ms) {
        return [this, work](const Frame& frame) {
            if (!camera_.queue().isCurrent()) ++offQueue;
            if (stopped) ++afterStop;
            if (work > 0ms) std::this_thread::sleep_for(work);
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
        };
    }
    // Returns a copy taken under the lock, so callers can iterate over it while the handler keeps
    // appending.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    // Built from one locked copy, so the list is a single consistent snapshot even while frames
    // keep arriving.
    std::vector<std::uint32_t> numbers() const {
        std::vector<std::uint32_t> numbers;
        for (const Frame& frame : frames()) numbers.push_back(numberOf(frame));
        return numbers;
    }

    std::atomic<int> offQueue = 0;
    std::atomic<int> afterStop = 0;
    // The test sets this right after stop returns, so any handler call that sees it set began too
    // late and is counted in afterStop.
    std::atomic<bool> stopped = false;

private:
    Camera& camera_;
    // Mutable so that the const readers can still lock it.
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
};

::testing::AssertionResult strictlyIncreasing(const std::vector<std::uint32_t>& numbers) {
    // Empty and one-element lists pass. Equal neighbours fail, so a frame delivered twice is
    // caught as well as one delivered out of order.
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] <= numbers[i - 1])
            return ::testing::AssertionFailure() << "frame " << numbers[i] << " came after " << numbers[i - 1];
    }
    return ::testing::AssertionSuccess();
}

// Turns a VeyraError from start into its description, so tests can compare failures as strings. A
// start that throws nothing yields "(started)", which matches no expected description.
std::string startFailure(Camera& camera, Recorder& recorder) {
    try {
        camera.start(recorder.handler());
    } catch (const VeyraError& error) {
        return error.description();
    }
    return "(started)";
}

class FakeCamera : public ::testing::Test {
protected:
    // Each call builds a new Camera and Recorder. camera_ is reassigned before recorder_, so the
    // old camera is destroyed while the Recorder its handler points at still exists.
    Camera& camera(FakeCameraDevice::Script script = {}) {
        camera_ = std::make_unique<Camera>(std::make_unique<FakeCameraDevice>(std::move(script), record_));
        recorder_ = std::make_unique<Recorder>(*camera_);
        return *camera_;
    }
    Recorder& recorder() { return *recorder_; }
    FakeCameraDevice::Record& record() { return *record_; }

private:
    // Shared with every FakeCameraDevice this fixture creates, so its counters add up across calls
    // to camera().
    std::shared_ptr<FakeCameraDevice::Record> record_ = std::make_shared<FakeCameraDevice::Record>();
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<Recorder> recorder_;
};

class ScopedEnv {
public:
    // Remembers the earlier value, or its absence, and the destructor restores exactly that.
    // Passing nullopt unsets the variable for the object's lifetime. Only the pointer is kept in
    // name_, so name must outlive the object.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    // mkdtemp fills in the trailing XXXXXX of the buffer in place, which is why a writable
    // std::string is passed through data().
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-camera-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // Uses the error_code overload of remove_all, so cleanup cannot throw from the destructor.
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }
    // The default content is text that no image or video reader accepts, so the file works as a
    // plain regular file in the probe and failure tests.
    std::filesystem::path write(const std::string& name, const std::string& text = "not a picture") const {
        std::ofstream(path_ / name) << text;
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// Each image of a replay folder is one flat grey; its level tells which one
// arrived.
constexpr int kLevelStep = 20;
// Reads byte zero of the frame under a read lock. In a flat grey image every colour byte carries
// the same level, so for example the fifth image, with i = 4, reads 20 * 5 = 100.
int levelOf(const Frame& frame) {
    Frame::ReadLock lock(frame);
    return lock.data()[0];
}

}  // namespace

// The fake camera: delivery, dropping, stopping and failures.

TEST_F(FakeCamera, DeliversFramesInOrderOnTheCameraQueueAndShowsThemAsThePreview) {
    // Thirty frames, two milliseconds apart. The wait ends once the device has run out and frame
    // 29, the last, has arrived. previewed samples latestFrame during the wait because stop clears
    // it.
    Camera& cam = camera({.frames = 30, .interval = 2ms});
    EXPECT_EQ(cam.queue().label(), "veyra.camera");
    bool previewed = false;
    cam.start(recorder().handler());
    ASSERT_TRUE(waitFor([&] {
        previewed = previewed || cam.session()->latestFrame().has_value();
        return record().ranOut && !recorder().numbers().empty() && recorder().numbers().back() == 29;
    }));
    cam.stop();

    EXPECT_TRUE(previewed);
    EXPECT_FALSE(cam.session()->latestFrame()) << "the preview outlived the camera";
    EXPECT_TRUE(strictlyIncreasing(recorder().numbers()));
    EXPECT_EQ(recorder().offQueue, 0);
}

TEST_F(FakeCamera, ASlowHandlerMakesTheCameraDropFramesNotQueueThem) {
    // Frames come every millisecond while the handler takes ten. Without dropping, all 200 would
    // be delivered; the test requires fewer than 100.
    constexpr std::uint32_t kFrames = 200;
    Camera& cam = camera({.frames = kFrames, .interval = 1ms});
    cam.start(recorder().handler(10ms));
    std::size_t handledWhenCaptureEnded = 0;
    ASSERT_TRUE(waitFor([&] {
        // Sampled once, on the first poll after the device runs out. The frames handled by then,
        // plus the one in progress and the one waiting, bound the total checked below.
        if (record().ranOut && handledWhenCaptureEnded == 0) handledWhenCaptureEnded = recorder().count();
        return handledWhenCaptureEnded > 0 && recorder().numbers().back() == kFrames - 1;
    }));
    cam.stop();

    const auto numbers = recorder().numbers();
    EXPECT_LT(numbers.size(), kFrames / 2) << "frames piled up for the slow handler";
    EXPECT_TRUE(strictlyIncreasing(numbers));
    // The newest frame always gets through, and when capture ends at most the
    // one frame being handled and the one waiting are left: no backlog.
    EXPECT_EQ(numbers.back(), kFrames - 1);
    EXPECT_LE(numbers.size(), handledWhenCaptureEnded + 2);
}

TEST_F(FakeCamera, NoFrameReachesTheHandlerOnceStopReturns) {
    // Frames as fast as the device can make them, so some are always in
    // flight when stop comes.
    Camera& cam = camera({.interval = 0ms});
    // Five start/stop rounds on one camera. before is taken each round because the Recorder keeps
    // every round's frames.
    for (int round = 0; round < 5; ++round) {
        recorder().stopped = false;
        cam.start(recorder().handler(1ms));
        const std::size_t before = recorder().count();
        ASSERT_TRUE(waitFor([&] { return recorder().count() >= before + 3; }));
        cam.stop();
        // Set only after stop has returned, so any later handler call is counted in afterStop.
        recorder().stopped = true;
        const std::size_t atStop = recorder().count();
        // An empty sync drains whatever is already queued on the camera's queue, and the count
        // must not grow across it.
        cam.queue().sync([] {});
        EXPECT_EQ(recorder().count(), atStop);
    }
    EXPECT_EQ(recorder().afterStop, 0);
    // The shared Record must show one start and one stop per round, and no reads outside a run.
    EXPECT_EQ(record().starts, 5);
    EXPECT_EQ(record().stops, 5);
    EXPECT_EQ(record().readsWhileStopped, 0);
}

TEST_F(FakeCamera, ADeviceThatFailsMidStreamEndsDeliveryAndTheCameraStillStopsAndRestarts) {
    // After five frames the script ends, which the camera must treat like a device that has gone
    // away.
    Camera& cam = camera({.frames = 5, .interval = 2ms});
    cam.start(recorder().handler());
    ASSERT_TRUE(
        waitFor([&] { return record().ranOut && !recorder().numbers().empty() && recorder().numbers().back() == 4; }));
    // The device says it ran out before the capture thread clears the
    // preview, and that thread may be held up in between.
    EXPECT_TRUE(waitFor([&] { return !cam.session()->latestFrame(); })) << "the preview froze on the last frame";
    // Taken after delivery has ended but before stop, so any read made during stop would change
    // it.
    const int readsAtEnd = record().reads;
    cam.stop();
    EXPECT_EQ(record().reads, readsAtEnd) << "capture went on reading a device that had gone";

    // The next scan starts afresh.
    record().ranOut = false;
    const std::size_t firstScan = recorder().count();
    cam.start(recorder().handler());
    ASSERT_TRUE(waitFor([&] { return record().ranOut && recorder().count() > firstScan; }));
    cam.stop();
    EXPECT_EQ(recorder().offQueue, 0);
}

TEST_F(FakeCamera, PrepareConfiguresOnceAcrossScans) {
    Camera& cam = camera({.interval = 1ms});
    // Two prepare calls and two start/stop scans must configure the device only once, while each
    // scan still counts its own start.
    cam.prepare();
    cam.prepare();
    for (int scan = 0; scan < 2; ++scan) {
        cam.start(recorder().handler());
        cam.stop();
    }
    EXPECT_EQ(record().configures, 1);
    EXPECT_EQ(record().starts, 2);
}

TEST_F(FakeCamera, AFailedPrepareIsNotRememberedAsConfigured) {
    // Every configure throws. Two prepare calls giving two configure counts shows that the failure
    // is not remembered as success.
    Camera& cam = camera({.configureFailure = "cannot configure the camera"});
    EXPECT_THROW(cam.prepare(), VeyraError);
    EXPECT_THROW(cam.prepare(), VeyraError);
    EXPECT_EQ(record().configures, 2);
}

TEST_F(FakeCamera, AFailedStartThrowsTheDeviceDescriptionAndLeavesNoHandler) {
    struct Case {
        FakeCameraDevice::Script script;
        std::string description;
    };
    const std::vector<Case> cases = {
        {{.configureFailure = "no built-in camera found"}, "no built-in camera found"},
        {{.startFailure = "/dev/video0: Device or resource busy"}, "/dev/video0: Device or resource busy"},
    };
    // A failure in configure and a failure in start both surface from start as a VeyraError with
    // the device's text. The Record is shared by both cases, so the zero counts below hold for the
    // two cases together.
    for (const auto& c : cases) {
        Camera& cam = camera(c.script);
        EXPECT_EQ(startFailure(cam, recorder()), c.description);
        // Draining the queue first means a handler call that was already scheduled would be
        // counted in the check below.
        cam.queue().sync([] {});
        cam.stop();
        EXPECT_EQ(recorder().count(), 0u) << c.description;
        EXPECT_EQ(record().reads, 0) << c.description;
        EXPECT_EQ(record().stops, 0) << c.description;
    }
}

TEST_F(FakeCamera, DestroyingARunningCameraStopsCapture) {
    Camera& cam = camera({.interval = 1ms});
    cam.start(recorder().handler());
    ASSERT_TRUE(waitFor([&] { return recorder().count() >= 2; }));
    // Building a fresh camera destroys the running one, and exactly one stop must then be on
    // record.
    camera();  // replaces, and so destroys, the running camera
    EXPECT_EQ(record().stops, 1);
}

// The replay source, through the same Camera.

TEST(ReplayCamera, PlaysTheClipAsBgraFramesInRealTimeUntilStopped) {
    REQUIRE_SHARED_FACES();
    const auto clip = SharedFaces::dir() / "clips" / "stage_clip.mp4";
    // The test expects the default-constructed Camera below to play this clip, with no rate
    // override, so the clip's own rate applies.
    ScopedEnv source("VEYRA_CAMERA", clip.string());
    ScopedEnv rate("VEYRA_CAMERA_FPS", std::nullopt);
    EXPECT_EQ(Camera::authorizationStatus(), CameraAuthorization::authorized);

    Camera camera;
    Recorder recorder(camera);
    const auto started = Clock::now();
    camera.start(recorder.handler());
    // Loose bounds only: real time here means "not faster than the clip".
    Dispatch::runMain([&] { return Clock::now() - started >= 2s; }, 10s);
    camera.stop();
    recorder.stopped = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::size_t delivered = recorder.count();

    // The upper bound is 29.97 frames per second over the measured time, plus two. For example,
    // 2.1 s allows 62 + 2 = 64 frames. The lower bound only shows that playback happened.
    EXPECT_LE(delivered, static_cast<std::size_t>(seconds * 29.97) + 2) << "the clip played faster than it was shot";
    EXPECT_GE(delivered, 10u);
    for (const Frame& frame : recorder.frames()) {
        ASSERT_EQ(frame.width(), 640);
        ASSERT_EQ(frame.height(), 360);
        ASSERT_GE(frame.bytesPerRow(), 640 * 4);
        Frame::ReadLock lock(frame);
        ASSERT_TRUE(lock);
        // Points at the last pixel of the last row, stepping by bytesPerRow because rows may be
        // wider than width times four. Byte 3 of each pixel is alpha, which must be 255 at both
        // corners.
        const std::uint8_t* last = lock.data() + static_cast<std::size_t>(359 * frame.bytesPerRow()) + 639 * 4;
        ASSERT_EQ(lock.data()[3], 255);
        ASSERT_EQ(last[3], 255);
    }
    EXPECT_EQ(recorder.offQueue, 0);
    // A pause after stop gives any late frame time to land; the count must not move.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.count(), delivered);
    EXPECT_EQ(recorder.afterStop, 0);
}

TEST(ReplayCamera, PlaysAFolderOfImagesInNameOrderFromTheStartOfEachScan) {
    constexpr int kImages = 12;
    TempDir folder;
    // Written last to first, with names whose number order differs from their
    // name order only if the replay sorted wrongly; non-images are passed over.
    for (int i = kImages - 1; i >= 0; --i) {
        // Image i has level 20 * (i + 1), so shot-000 is 20 and shot-011 is 240, the level the
        // wait looks for. Every third image is written as BMP, so the folder mixes formats.
        const cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(kLevelStep * (i + 1)));
        char name[32];
        std::snprintf(name, sizeof name, "shot-%03d.%s", i, i % 3 == 0 ? "bmp" : "png");
        ASSERT_TRUE(cv::imwrite((folder.path() / name).string(), grey));
    }
    folder.write("notes.txt");
    // A directory whose name sorts among the images; like notes.txt, it must be skipped.
    std::filesystem::create_directory(folder.path() / "shot-000.d");

    // The rate is given as text, as the environment variable would supply it: 40 frames per
    // second.
    Camera camera(std::make_unique<ReplayCameraDevice>(folder.path(), "40"));
    Recorder recorder(camera);
    for (int scan = 0; scan < 2; ++scan) {
        // Marks where this scan's frames begin, since the Recorder keeps the earlier scan's
        // frames.
        const std::size_t before = recorder.count();
        camera.start(recorder.handler());
        ASSERT_TRUE(waitFor([&] {
            auto frames = recorder.frames();
            return frames.size() > before && levelOf(frames.back()) == kLevelStep * kImages;
        }));
        camera.stop();

        std::vector<std::uint32_t> levels;
        const auto frames = recorder.frames();
        for (std::size_t i = before; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].width(), 64);
            ASSERT_EQ(frames[i].height(), 48);
            Frame::ReadLock lock(frames[i]);
            ASSERT_EQ(lock.data()[3], 255) << "not an opaque BGRA frame";
            levels.push_back(static_cast<std::uint32_t>(levelOf(frames[i])));
        }
        // Seeing level 20 again on the second scan shows that each start rewinds to the first
        // image.
        EXPECT_EQ(levels.front(), static_cast<std::uint32_t>(kLevelStep))
            << "scan " << scan << " did not start at the first image";
        EXPECT_TRUE(strictlyIncreasing(levels)) << "scan " << scan;
    }
}

TEST(ReplayCamera, EndsCaptureAtTheEndOfItsSource) {
    TempDir folder;
    for (int i = 0; i < 3; ++i)
        cv::imwrite((folder.path() / ("frame" + std::to_string(i) + ".png")).string(),
                    cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(kLevelStep * (i + 1))));
    // Uses the device directly, without Camera. configure and start return nothing on success, and
    // nextFrame turns false once the three images are spent.
    ReplayCameraDevice device(folder.path(), "100");
    ASSERT_FALSE(device.configure());
    ASSERT_FALSE(device.start());
    int frames = 0;
    while (device.nextFrame()) ++frames;
    device.stop();
    EXPECT_EQ(frames, 3);
}

TEST(ReplayCamera, InterruptEndsAWaitForTheNextFrame) {
    TempDir folder;
    for (int i = 0; i < 2; ++i)
        cv::imwrite((folder.path() / ("frame" + std::to_string(i) + ".png")).string(), cv::Mat(8, 8, CV_8UC3));
    ReplayCameraDevice device(folder.path(), "0.1");  // the second frame is due after ten seconds
    ASSERT_FALSE(device.configure());
    ASSERT_FALSE(device.start());
    ASSERT_TRUE(device.nextFrame());
    // Interrupts from another thread while nextFrame waits out the ten-second gap. The wait must
    // end with no frame, well within five seconds.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms);
        device.interrupt();
    });
    const auto asked = Clock::now();
    EXPECT_FALSE(device.nextFrame());
    interrupter.join();
    EXPECT_LT(Clock::now() - asked, 5s);
}

// Sources that cannot be used.

TEST(CameraFailure, StartFailsWithTheSourcesReasonAndNoHandlerRuns) {
    TempDir dir;
    const auto emptyDev = dir.path() / "dev-empty";
    const auto fileDev = dir.path() / "dev-file";
    const auto noImages = dir.path() / "no-images";
    std::filesystem::create_directories(emptyDev);
    std::filesystem::create_directories(fileDev);
    std::filesystem::create_directories(noImages);
    std::ofstream(fileDev / "video0") << "a regular file cannot capture";
    std::ofstream(noImages / "notes.txt") << "text";
    const auto notVideo = dir.write("clip.mp4", "not a video at all");
    const auto images = dir.path() / "images";
    std::filesystem::create_directories(images);
    cv::imwrite((images / "a.png").string(), cv::Mat(8, 8, CV_8UC3));

    struct Case {
        std::string name;
        std::function<std::unique_ptr<CameraDevice>()> device;
        std::string description;
    };
    // Each case builds its own device through a factory, so every Camera owns a fresh one. Missing
    // paths, folders without video nodes, a regular file named video0, a folder holding only text,
    // a file that is not a video, and rate texts that are not numbers, carry a unit, or are zero
    // or negative must each fail start with exactly the listed text.
    const std::vector<Case> cases = {
        {"missing replay path", [&] { return std::make_unique<ReplayCameraDevice>(dir.path() / "gone.mp4", ""); },
         "no built-in camera found"},
        {"no video nodes", [&] { return std::make_unique<V4l2CameraDevice>(emptyDev); }, "no built-in camera found"},
        {"a node that cannot capture", [&] { return std::make_unique<V4l2CameraDevice>(fileDev); },
         "no built-in camera found"},
        {"a folder without images", [&] { return std::make_unique<ReplayCameraDevice>(noImages, ""); },
         noImages.string() + " holds no images"},
        {"a file that is no video", [&] { return std::make_unique<ReplayCameraDevice>(notVideo, ""); },
         notVideo.string() + " cannot be read as a video"},
        {"a rate that is not a number", [&] { return std::make_unique<ReplayCameraDevice>(images, "fast"); },
         "VEYRA_CAMERA_FPS is not a frame rate: fast"},
        {"a rate with a unit", [&] { return std::make_unique<ReplayCameraDevice>(images, "30fps"); },
         "VEYRA_CAMERA_FPS is not a frame rate: 30fps"},
        {"a zero rate", [&] { return std::make_unique<ReplayCameraDevice>(images, "0"); },
         "VEYRA_CAMERA_FPS is not a frame rate: 0"},
        {"a negative rate", [&] { return std::make_unique<ReplayCameraDevice>(images, "-5"); },
         "VEYRA_CAMERA_FPS is not a frame rate: -5"},
    };
    for (const auto& c : cases) {
        Camera camera(c.device());
        Recorder recorder(camera);
        EXPECT_EQ(startFailure(camera, recorder), c.description) << c.name;
        // Drains the queue so that any handler call already scheduled would be counted in the
        // check below.
        camera.queue().sync([] {});
        EXPECT_EQ(recorder.count(), 0u) << c.name;
    }
}

TEST(CameraFailure, TheApplicationsCameraReportsAMissingReplaySource) {
    TempDir dir;
    // A replay path that does not exist must give notDetermined, a start failure reporting no
    // camera, and a false answer from requestAccess.
    ScopedEnv source("VEYRA_CAMERA", (dir.path() / "missing").string());
    EXPECT_EQ(Camera::authorizationStatus(), CameraAuthorization::notDetermined);
    Camera camera;
    Recorder recorder(camera);
    EXPECT_EQ(startFailure(camera, recorder), "no built-in camera found");

    std::atomic<int> answers = 0;
    // Starts out true, so a false value afterwards can only have come from the callback.
    std::atomic<bool> granted = true;
    Camera::requestAccess([&](bool answer) {
        granted = answer;
        ++answers;
    });
    // The callback may run later, so the test waits for it before reading granted.
    ASSERT_TRUE(waitFor([&] { return answers == 1; }));
    EXPECT_FALSE(granted);
}

// Which V4L2 node is used, and what its permissions mean.

TEST(VideoNodes, ChooseTheFirstCaptureNodeAndMapRefusalToDenied) {
    using Access = VideoNode::Access;
    // Builds a VideoNode from a path, an access kind and an error text, which defaults to empty.
    auto node = [](const char* path, Access access, const char* error = "") { return VideoNode{path, access, error}; };
    struct Case {
        std::string name;
        std::vector<VideoNode> nodes;
        std::optional<std::string> chosen;
        CameraAuthorization authorization;
        std::string unavailable;
    };
    // The cases expect chosen to pick the first capture node, and authorization to be authorized
    // when a capture node exists, denied when a node refused and none captures, and notDetermined
    // otherwise. unavailable names the refused node with its error, or else says no camera was
    // found. An error on a node that did not refuse, as in the last case, is not reported.
    const std::vector<Case> cases = {
        {"no nodes", {}, std::nullopt, CameraAuthorization::notDetermined, "no built-in camera found"},
        {"metadata node before the camera",
         {node("/dev/video0", Access::capture), node("/dev/video1", Access::other)},
         "/dev/video0",
         CameraAuthorization::authorized,
         "no built-in camera found"},
        {"capture node after a metadata node",
         {node("/dev/video0", Access::other), node("/dev/video1", Access::capture)},
         "/dev/video1",
         CameraAuthorization::authorized,
         "no built-in camera found"},
        {"only refused nodes",
         {node("/dev/video0", Access::refused, "Permission denied"), node("/dev/video1", Access::other)},
         std::nullopt,
         CameraAuthorization::denied,
         "/dev/video0: Permission denied"},
        {"a refused node before one that opens",
         {node("/dev/video0", Access::refused, "Permission denied"), node("/dev/video2", Access::capture)},
         "/dev/video2",
         CameraAuthorization::authorized,
         "/dev/video0: Permission denied"},
        {"a node that went away",
         {node("/dev/video0", Access::other, "No such device")},
         std::nullopt,
         CameraAuthorization::notDetermined,
         "no built-in camera found"},
    };
    for (const auto& c : cases) {
        const auto chosen = VideoNodes::chosen(c.nodes);
        EXPECT_EQ(chosen ? std::optional(chosen->path.string()) : std::nullopt, c.chosen) << c.name;
        EXPECT_EQ(VideoNodes::authorization(c.nodes), c.authorization) << c.name;
        EXPECT_EQ(VideoNodes::unavailable(c.nodes), c.unavailable) << c.name;
    }
}

TEST(VideoNodes, ProbeFindsVideoNodesInNumberOrderAndSeesRefusal) {
    TempDir dev;
    // Only "video" followed by digits counts, ordered by number rather than by text, so video10
    // comes after video3. videox, video, video1a and radio0 are passed over.
    for (const char* name : {"video10", "video2", "video0", "videox", "video", "video1a", "radio0"}) dev.write(name);
    const auto locked = dev.write("video3");
    // With no permissions at all, opening this file fails with EACCES for a non-root user.
    std::filesystem::permissions(locked, std::filesystem::perms::none);

    const auto nodes = VideoNodes::probe(dev.path());
    std::vector<std::string> names;
    for (const auto& node : nodes) names.push_back(node.path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"video0", "video2", "video3", "video10"}));
    for (const auto& node : nodes) {
        if (node.path == locked && ::geteuid() != 0) {
            // Root opens anything, so only an ordinary user sees the refusal.
            EXPECT_EQ(node.access, VideoNode::Access::refused);
            EXPECT_EQ(node.error, std::strerror(EACCES));
        } else if (node.path != locked) {
            // The other nodes are regular files, which open but cannot capture, so they read as
            // other.
            EXPECT_EQ(node.access, VideoNode::Access::other) << node.path << ": a regular file cannot capture";
        }
    }
}
