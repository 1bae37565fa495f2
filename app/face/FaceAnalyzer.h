#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/face/FaceSample.h"
#include "app/face/FaceVision.h"
#include "app/face/Frame.h"
#include "app/face/Similarity.h"

// Turns one camera frame into one FaceSample: the largest face, its eye
// openness, nose, box, a second-face flag, the screen signs and, when asked,
// its embedding. A frame that gives no sample leaves the reason in lastMiss
// and its brightness in lastBrightness, for the check to explain itself.
//
// One analyzer serves every check; frames come to it one at a time on the
// camera's queue, so it needs no locks of its own.
class FaceAnalyzer {
public:
    static constexpr const char* modelResource = "FaceEmbedding.onnx";
    static constexpr int side = 112;
    static constexpr int planeSize = side * side;
    static constexpr int inputSize = 3 * planeSize;

    // The bundle's model on this platform's detectors.
    FaceAnalyzer();
    // Throws VeyraError when the model resource is missing from `resources`
    // or cannot be loaded.
    FaceAnalyzer(const std::filesystem::path& resources, FaceVisionBackends backends);

    std::optional<FaceSample> analyze(const Frame& frame, bool embed);
    void warm();

    const std::string& lastMiss() const { return lastMiss_; }
    float lastBrightness() const { return lastBrightness_; }

    // The aligned model input: RGB planes of 112 x 112, with a dim face lifted
    // towards a mean of 110. Nothing when the pixels cannot be reached or the
    // transform is degenerate.
    static std::optional<std::vector<float>> crop(const Frame& frame, const Similarity& transform);
    // Height-to-width ratio of a set of points; 0 when it has no width.
    static float aspect(const std::vector<Point>& points);
    // Mean brightness (0-255) over a sparse grid of the frame; 0 when the
    // pixels cannot be reached.
    static float brightness(const Frame& frame);
    static const std::vector<Point>& alignmentTemplate();

private:
    std::optional<FaceSample> miss(const std::string& reason, const Frame& frame);
    std::optional<Embedding> embed(const std::vector<float>& input);

    FaceVisionBackends backends_;
    std::unique_ptr<EmbeddingModel> model_;
    std::string lastMiss_;
    float lastBrightness_ = 0;
};
