#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/face/FaceVision.h"

// Detectors and a model whose answers a test sets beforehand. The analyzer
// owns the backends, so a test keeps a Script and the fakes read from it.
struct FakeVisionScript {
    FaceDetection faces;
    FaceLandmarks landmarks;
    RectangleDetection rectangles;
    std::optional<std::vector<float>> embedding = std::vector<float>{3, 4};
    std::optional<std::vector<float>> lastModelInput;
    std::vector<NormalizedRect> landmarkBoxes;  // the boxes landmarks were asked for
    // When set, gives the landmarks of each analysed frame in turn instead
    // of `landmarks` (called on the analysing thread).
    std::function<FaceLandmarks()> nextLandmarks;
    int detectCalls = 0, rectangleCalls = 0, modelCalls = 0;
};

class FakeFaceDetector : public FaceDetector {
public:
    explicit FakeFaceDetector(std::shared_ptr<FakeVisionScript> s) : s_(std::move(s)) {}
    FaceDetection detectFaces(const Frame&) override {
        ++s_->detectCalls;
        return s_->faces;
    }

private:
    std::shared_ptr<FakeVisionScript> s_;
};

class FakeLandmarkDetector : public LandmarkDetector {
public:
    explicit FakeLandmarkDetector(std::shared_ptr<FakeVisionScript> s) : s_(std::move(s)) {}
    FaceLandmarks landmarks(const Frame&, const NormalizedRect& face) override {
        s_->landmarkBoxes.push_back(face);
        return s_->nextLandmarks ? s_->nextLandmarks() : s_->landmarks;
    }

private:
    std::shared_ptr<FakeVisionScript> s_;
};

class FakeRectangleDetector : public RectangleDetector {
public:
    explicit FakeRectangleDetector(std::shared_ptr<FakeVisionScript> s) : s_(std::move(s)) {}
    RectangleDetection detectRectangles(const Frame&, const RectangleRequest&) override {
        ++s_->rectangleCalls;
        return s_->rectangles;
    }

private:
    std::shared_ptr<FakeVisionScript> s_;
};

class FakeEmbeddingModel : public EmbeddingModel {
public:
    explicit FakeEmbeddingModel(std::shared_ptr<FakeVisionScript> s) : s_(std::move(s)) {}
    std::optional<std::vector<float>> predict(const std::vector<float>& face) override {
        ++s_->modelCalls;
        s_->lastModelInput = face;
        return s_->embedding;
    }

private:
    std::shared_ptr<FakeVisionScript> s_;
};

inline FaceVisionBackends fakeVision(const std::shared_ptr<FakeVisionScript>& script) {
    FaceVisionBackends b;
    b.faces = std::make_unique<FakeFaceDetector>(script);
    b.landmarks = std::make_unique<FakeLandmarkDetector>(script);
    b.rectangles = std::make_unique<FakeRectangleDetector>(script);
    b.loadModel = [script](const std::filesystem::path&) -> std::unique_ptr<EmbeddingModel> {
        return std::make_unique<FakeEmbeddingModel>(script);
    };
    return b;
}
