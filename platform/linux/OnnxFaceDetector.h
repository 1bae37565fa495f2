#pragma once

#include <filesystem>

#include <opencv2/dnn.hpp>

#include "app/face/FaceVision.h"

// Faces found by the small SSD-style detector of the embedding model's
// package (fr_detect.onnx, 320 x 240 input), a few milliseconds a frame.
//
// Its boxes are taller and narrower than the ones the 68-point shape
// predictor was trained on, so each box is reshaped to the predictor's
// framing; widths therefore read the same as those of dlib's HOG detector.
class OnnxFaceDetector : public FaceDetector {
public:
    static constexpr const char* modelResource = "fr_detect.onnx";
    static constexpr float minimumScore = 0.7f;

    // Throws VeyraError when the model is missing or does not load.
    explicit OnnxFaceDetector(const std::filesystem::path& resources);
    FaceDetection detectFaces(const Frame& frame) override;

private:
    cv::dnn::Net net_;
};
