#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "app/face/FaceAnalyzer.h"
#include "app/face/FaceVision.h"
#include "tools/clips/FaceClips.h"

// The plain landmark pipeline Veyra's is measured against: dlib's HOG
// frontal face detector on the whole frame and dlib's own 68-point shape
// predictor on its box, points in whole pixels, as dlib gives them. Behind
// the analyzer's own interfaces, so the alignment and the eye openness are
// worked out by the very same code.
namespace FaceClips {

// The platform's rectangle finder and model, with the plain detectors.
// `wholePixels` false keeps the HOG box but walks the shape model with
// Veyra's own walk, whose points keep their fractions of a pixel: what is
// left between it and the plain pipeline is dlib's rounding alone.
FaceVisionBackends plainDlib(const std::filesystem::path& resources, bool wholePixels = true);

// A lid-warp blink whose deepest closure is `depth` (1: the upper lid down
// on the lower one), shut for `shut` frames, between `still` open frames.
std::vector<Pose> blinkClip(double depth, int shut = 2, int still = 4);

// How deep the blink of a `blinkClip` looks: 1 - lowest / highest eye
// openness, the highest over the open frames before the blink (the peak
// the blink detector holds), the lowest over the blink and after it.
// Openness that rises while the lids are drawn down (a warp that lands on
// the rims of glasses) is no blink and gives a dip of 0. Nothing when a
// frame before the blink or every later frame gave no sample.
struct Dip {
    double dip = 0;
    int missed = 0;  // frames without a sample
};
std::optional<Dip> blinkDip(FaceAnalyzer& analyzer, const std::vector<cv::Mat>& frames, int still = 4);

}  // namespace FaceClips
