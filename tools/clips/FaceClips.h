#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/face/CameraDevice.h"
#include "app/face/FaceVision.h"
#include "app/face/Frame.h"

// Camera clips made from the shared face photos, for tests and benchmarks
// of the whole face check: a person's photo placed in a 640 x 480 frame and
// moved a little from frame to frame, with blinks and head circles made by
// local warps, since none of the photos has closed eyes and moving or
// turning a whole photo changes nothing in the aligned face.
namespace FaceClips {

constexpr int frameWidth = 640;
constexpr int frameHeight = 480;
constexpr double framesPerSecond = 30;

// Where the analyzer's own detectors put one face, in frame pixels (origin
// at the top left).
struct FaceMarks {
    cv::Rect2d box;
    // Contours of the eyes, six points each, and the nose points.
    std::vector<cv::Point2d> leftEye, rightEye, nose;
};

// What one frame of a clip shows.
struct Pose {
    // How far the upper lids are drawn down: 0 open, 1 down to the lower lid.
    double closed = 0;
    // How far the nose region is pushed, in pixels.
    cv::Point2d nose;
    // How far the whole frame is shifted, in pixels.
    cv::Point2d move;
};

// Clip parts, joined with `clip`.
std::vector<Pose> still(int frames);
// Closing over two frames, shut for `shut` frames, reopening over two.
std::vector<Pose> blink(int shut = 6);
// The nose pushed `radius` pixels, its direction turning once around a full
// circle in `frames` frames, starting straight up.
std::vector<Pose> circle(int frames, double radius);
// The parts one after the other, each frame moved a little (a few pixels,
// on a cycle of its own) as a hand-held or breathing face would be.
std::vector<Pose> clip(const std::vector<std::vector<Pose>>& parts);

// A person's photo cut around the face with soft edges (no straight edge
// that could pass for a screen outline) and placed in a frame.
class Portrait {
public:
    Portrait(cv::Mat layer, cv::Mat alpha, FaceMarks marks);

    // On the plain background, posed; Pose::move is not applied.
    cv::Mat posed(const Pose& pose) const;
    // Laid over another frame (posed as it is), this portrait as it rests.
    cv::Mat over(const cv::Mat& frame) const;

    cv::Rect faceBox() const { return marks_.box; }

private:
    cv::Mat layer_;  // BGRA, frame sized
    cv::Mat alpha_;  // CV_32F, 0...1
    cv::Rect region_;
    cv::Mat plain_;  // over the background, at rest
    FaceMarks marks_;
};

// Makes portraits; holds the project's face detector and landmark detector.
class Generator {
public:
    // Throws VeyraError when a detector's model is missing.
    explicit Generator(const std::filesystem::path& resources);
    ~Generator();

    // `faceWidth`: the face's width as a share of the frame's; `centre`: where
    // its centre goes, as shares of the frame (origin at the top left).
    // Nothing when the photo cannot be read or no face is found in it.
    std::optional<Portrait> portrait(const std::filesystem::path& photo, double faceWidth,
                                     cv::Point2d centre = {0.5, 0.45}) const;

private:
    // The widest face in a frame and its landmarks; nothing without one.
    std::optional<FaceMarks> marks(const cv::Mat& frame) const;

    std::unique_ptr<FaceDetector> faces_;
    std::unique_ptr<LandmarkDetector> landmarks_;
};

// The warps. Lids: column by column between each eye's corners, the skin
// from about the brow down to the upper lid is stretched down over the eye
// opening, `closed` of the way to the lower lid; the warp fades out towards
// the corners, where the lids meet. Nose: the nose region is displaced by
// `by` under a Gaussian weight of a fifth of the face's width.
void closeEyes(cv::Mat& frame, const FaceMarks& marks, double closed);
void pushNose(cv::Mat& frame, const FaceMarks& marks, cv::Point2d by);

// The whole frame shifted, its edges repeated.
cv::Mat moved(const cv::Mat& frame, cv::Point2d by);
// The lit border of a tablet around the face, half as wide again as it.
void drawBezel(cv::Mat& frame, const cv::Rect& face);
// A reflection on glass across the upper face, near white and colourless.
void drawGlare(cv::Mat& frame, const cv::Rect& face);

// A frame over its own copy of the image, as the camera hands one over.
Frame toFrame(const cv::Mat& bgra);

// A clip as PNG frames in a fresh temporary folder, named in frame order;
// the folder goes with the object.
class ClipFolder {
public:
    // `frame(i)` gives frame i (BGRA). Throws VeyraError when the folder
    // cannot be made or a frame cannot be written.
    ClipFolder(int frames, const std::function<cv::Mat(int index)>& frame);
    ~ClipFolder();
    ClipFolder(const ClipFolder&) = delete;
    ClipFolder& operator=(const ClipFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int frames() const { return frames_; }

private:
    std::filesystem::path path_;
    int frames_;
};

// The replay camera on a clip folder, started again from the beginning
// each time the clip ends (the replay itself ends capture there): up to
// `plays` plays a scan, or without end when `plays` is 0. `delivered` hears
// of each frame handed to the camera, on the capture thread, before the
// camera sees it: tests drive their clock from it, benchmarks time from it.
class LoopingReplay : public CameraDevice {
public:
    LoopingReplay(std::filesystem::path folder, std::function<void(const Frame&)> delivered, int plays = 0,
                  std::string rate = "");

    std::optional<std::string> configure() override;
    std::optional<std::string> start() override;
    std::optional<Frame> nextFrame() override;
    void interrupt() override;
    void stop() override;
    CameraAuthorization authorization() override;

private:
    std::unique_ptr<CameraDevice> replay_;
    std::function<void(const Frame&)> delivered_;
    int plays_;
    int begun_ = 0;  // plays of the running scan; start and nextFrame never overlap
    std::atomic<bool> interrupted_ = false;
};

}  // namespace FaceClips
