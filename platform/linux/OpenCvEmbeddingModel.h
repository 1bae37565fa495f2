#pragma once

#include <filesystem>
#include <memory>

#include <opencv2/dnn.hpp>

#include "app/face/FaceVision.h"

// The embedding model run by OpenCV's DNN module.
class OpenCvEmbeddingModel : public EmbeddingModel {
public:
    // Throws VeyraError with OpenCV's words when the file does not load.
    explicit OpenCvEmbeddingModel(const std::filesystem::path& file);
    std::optional<std::vector<float>> predict(const std::vector<float>& face) override;

private:
    cv::dnn::Net net_;
};
