#pragma once

#include <filesystem>

#include <dlib/image_processing/shape_predictor.h>

#include "app/face/FaceVision.h"

// The 68 landmarks of dlib's shape predictor, grouped into the regions the
// analyzer reads: eyes 36-41 and 42-47, each pupil the mean of its eye,
// outer lips 48-59, nose 27-35.
class DlibLandmarkDetector : public LandmarkDetector {
public:
    static constexpr const char* defaultModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

    // Throws VeyraError when the model is missing or unreadable.
    explicit DlibLandmarkDetector(const std::filesystem::path& model = defaultModel);
    FaceLandmarks landmarks(const Frame& frame, const NormalizedRect& face) override;

private:
    dlib::shape_predictor predictor_;
};
