#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/face/Frame.h"
#include "app/face/Geometry.h"

// The detectors and the model runtime the analyzer stands on. Each platform
// supplies its own; tests put fakes behind the same interfaces.

struct FaceDetection {
    std::vector<NormalizedRect> faces;  // in the detector's order
    std::optional<std::string> error;   // a failed detection call, described
};

class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    virtual FaceDetection detectFaces(const Frame& frame) = 0;
};

// Landmark regions of one face, in normalised image coordinates (origin at
// the bottom left). A region the detector could not place is absent.
struct FaceLandmarks {
    std::optional<std::vector<Point>> leftEye;
    std::optional<std::vector<Point>> rightEye;
    std::optional<std::vector<Point>> leftPupil;
    std::optional<std::vector<Point>> rightPupil;
    std::optional<std::vector<Point>> outerLips;
    std::optional<std::vector<Point>> nose;
};

class LandmarkDetector {
public:
    virtual ~LandmarkDetector() = default;
    virtual FaceLandmarks landmarks(const Frame& frame, const NormalizedRect& face) = 0;
};

struct RectangleRequest {
    float minimumConfidence = 0.5f;
    float minimumSize = 0.1f;  // of the frame's shorter side
    int maximumObservations = 6;
    float minimumAspectRatio = 0.3f;
    float quadratureTolerance = 25;  // degrees
};

struct RectangleDetection {
    std::vector<NormalizedRect> rectangles;  // bounding boxes of the quadrilaterals found
    std::optional<std::string> error;
};

class RectangleDetector {
public:
    virtual ~RectangleDetector() = default;
    virtual RectangleDetection detectRectangles(const Frame& frame, const RectangleRequest& request) = 0;
};

// The embedding model: takes "face" (1 x 3 x 112 x 112 floats, RGB planes,
// 0-255) and gives the raw "embedding" values, or nothing when the model
// could not run or gave no such output.
class EmbeddingModel {
public:
    virtual ~EmbeddingModel() = default;
    virtual std::optional<std::vector<float>> predict(const std::vector<float>& face) = 0;
};

struct FaceVisionBackends {
    std::unique_ptr<FaceDetector> faces;
    std::unique_ptr<LandmarkDetector> landmarks;
    std::unique_ptr<RectangleDetector> rectangles;
    // Loads the model file; throws VeyraError (with the runtime's own words)
    // when the file is there but cannot be loaded.
    std::function<std::unique_ptr<EmbeddingModel>(const std::filesystem::path&)> loadModel;
};

// This platform's detectors and runtime; defined by the platform backend.
FaceVisionBackends platformFaceVision(const std::filesystem::path& resources);
