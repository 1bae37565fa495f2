/*
 * Wraps an ONNX embedding network run by OpenCV's DNN module. The constructor turns any load
 * failure into a VeyraError. predict runs one preprocessed face of FaceAnalyzer::inputSize floats
 * through the network, and answers nothing instead of throwing when the input size, the output or
 * OpenCV fails.
 */
#include "platform/linux/OpenCvEmbeddingModel.h"

#include "app/core/VeyraError.h"
#include "app/face/FaceAnalyzer.h"

OpenCvEmbeddingModel::OpenCvEmbeddingModel(const std::filesystem::path& file) {
    try {
        net_ = cv::dnn::readNetFromONNX(file.string());
    } catch (const cv::Exception& e) {
        throw VeyraError(file.filename().string() + " could not be loaded: " + e.msg);
    }
    if (net_.empty()) throw VeyraError(file.filename().string() + " could not be loaded");
}

std::optional<std::vector<float>> OpenCvEmbeddingModel::predict(const std::vector<float>& face) {
    if (face.size() != static_cast<std::size_t>(FaceAnalyzer::inputSize)) return std::nullopt;
    try {
        const int shape[] = {1, 3, FaceAnalyzer::side, FaceAnalyzer::side};
        // The Mat borrows the face's floats without copying, shaped 1 x 3 x side x side, so the
        // vector has to outlive the forward pass.
        const cv::Mat input(4, shape, CV_32F, const_cast<float*>(face.data()));
        net_.setInput(input, "face");
        const cv::Mat output = net_.forward("embedding");
        if (output.empty() || output.depth() != CV_32F) return std::nullopt;
        // ptr walks the values in order only when they are contiguous, hence the clone otherwise.
        const cv::Mat flat = output.isContinuous() ? output : output.clone();
        const float* values = flat.ptr<float>();
        return std::vector<float>(values, values + flat.total());
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}
