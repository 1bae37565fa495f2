/*
 * Assembles the Linux face-vision backends: an ONNX face detector, dlib landmarks, a quadrilateral
 * finder and an OpenCV loader for embedding models. It also gives FaceAnalyzer and Verifier
 * default constructors wired to the bundle's resources, the real camera and the system clock. The
 * embedding model's file is checked before any backend is built.
 */
#include "app/core/Bundle.h"
#include "app/core/VeyraError.h"
#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/FaceVision.h"
#include "app/face/Verifier.h"
#include "platform/linux/DlibLandmarkDetector.h"
#include "platform/linux/OnnxFaceDetector.h"
#include "platform/linux/OpenCvEmbeddingModel.h"
#include "platform/linux/QuadrilateralFinder.h"

FaceVisionBackends platformFaceVision(const std::filesystem::path& resources) {
    FaceVisionBackends backends;
    backends.faces = std::make_unique<OnnxFaceDetector>(resources);
    backends.landmarks = std::make_unique<DlibLandmarkDetector>();
    backends.rectangles = std::make_unique<QuadrilateralFinder>();
    // The model is loaded later, from whatever file the analyzer passes; a load failure surfaces
    // as a VeyraError from OpenCvEmbeddingModel.
    backends.loadModel = [](const std::filesystem::path& file) -> std::unique_ptr<EmbeddingModel> {
        return std::make_unique<OpenCvEmbeddingModel>(file);
    };
    return backends;
}

namespace {

// The bundle's resources, once the embedding model is known to be there:
// without it nothing else is worth loading, and its absence is what the
// user needs to hear about.
std::filesystem::path resourcesWithModel() {
    const std::filesystem::path resources = Bundle::resourcesDir();
    std::error_code error;
    if (!std::filesystem::is_regular_file(resources / FaceAnalyzer::modelResource, error))
        throw VeyraError(std::string(FaceAnalyzer::modelResource) + " is missing from the app bundle");
    return resources;
}

}  // namespace

// resourcesWithModel runs before platformFaceVision, so a missing model throws before the face
// detector loads its own model.
FaceAnalyzer::FaceAnalyzer() : FaceAnalyzer(Bundle::resourcesDir(), platformFaceVision(resourcesWithModel())) {}

Verifier::Verifier()
    : Verifier([] { return std::make_unique<FaceAnalyzer>(); }, [] { return std::make_unique<Camera>(); },
               systemClock(), [] { return Camera::authorizationStatus(); }) {}
