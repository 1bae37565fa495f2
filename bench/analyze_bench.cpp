// How long one frame takes through the analyzer on one core, with and
// without the embedding, on the shared photos placed in 640 x 480 frames.
//
//   build/Veyra.app/bin/analyze_bench [FACES_DIR] [--rounds N]

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/Bundle.h"
#include "app/face/FaceAnalyzer.h"
#include "bench/BenchSupport.h"
#include "platform/linux/CvFrame.h"
#include "platform/linux/MediaFiles.h"

namespace {

Frame letterboxed(const Frame& photo) {
    const Frame::ReadLock lock(photo);
    const cv::Mat image = matView(photo, lock);
    const double scale = std::min(640.0 / image.cols, 480.0 / image.rows);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat canvas(480, 640, CV_8UC4, cv::Scalar(40, 40, 40, 255));
    resized.copyTo(canvas(cv::Rect((640 - resized.cols) / 2, (480 - resized.rows) / 2, resized.cols, resized.rows)));
    return frameFromMat(canvas);
}

using Steady = std::chrono::steady_clock;

double since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Milliseconds spent in each backend, to see where a frame's time goes.
struct StageTimes {
    double faces = 0, landmarks = 0, rectangles = 0, model = 0;
};

class TimedFaces : public FaceDetector {
public:
    TimedFaces(std::unique_ptr<FaceDetector> inner, StageTimes& t) : inner_(std::move(inner)), t_(t) {}
    FaceDetection detectFaces(const Frame& frame) override {
        const auto start = Steady::now();
        FaceDetection result = inner_->detectFaces(frame);
        t_.faces += since(start);
        return result;
    }

private:
    std::unique_ptr<FaceDetector> inner_;
    StageTimes& t_;
};

class TimedLandmarks : public LandmarkDetector {
public:
    TimedLandmarks(std::unique_ptr<LandmarkDetector> inner, StageTimes& t) : inner_(std::move(inner)), t_(t) {}
    FaceLandmarks landmarks(const Frame& frame, const NormalizedRect& face) override {
        const auto start = Steady::now();
        FaceLandmarks result = inner_->landmarks(frame, face);
        t_.landmarks += since(start);
        return result;
    }

private:
    std::unique_ptr<LandmarkDetector> inner_;
    StageTimes& t_;
};

class TimedRectangles : public RectangleDetector {
public:
    TimedRectangles(std::unique_ptr<RectangleDetector> inner, StageTimes& t) : inner_(std::move(inner)), t_(t) {}
    RectangleDetection detectRectangles(const Frame& frame, const RectangleRequest& request) override {
        const auto start = Steady::now();
        RectangleDetection result = inner_->detectRectangles(frame, request);
        t_.rectangles += since(start);
        return result;
    }

private:
    std::unique_ptr<RectangleDetector> inner_;
    StageTimes& t_;
};

class TimedModel : public EmbeddingModel {
public:
    TimedModel(std::unique_ptr<EmbeddingModel> inner, StageTimes& t) : inner_(std::move(inner)), t_(t) {}
    std::optional<std::vector<float>> predict(const std::vector<float>& face) override {
        const auto start = Steady::now();
        auto result = inner_->predict(face);
        t_.model += since(start);
        return result;
    }

private:
    std::unique_ptr<EmbeddingModel> inner_;
    StageTimes& t_;
};

}  // namespace

int main(int argc, char** argv) {
    const Bench::Arguments args = Bench::parse(argc, argv, "--rounds", 5);
    const std::filesystem::path& faces = args.faces;
    const int rounds = args.count;
    Bench::useOneCore();

    std::vector<Frame> frames;
    for (const auto& person : std::filesystem::directory_iterator(faces / "people"))
        for (const auto& photo : std::filesystem::directory_iterator(person.path()))
            if (const auto image = MediaFiles::readImage(photo.path())) frames.push_back(letterboxed(*image));
    if (frames.empty()) {
        std::fprintf(stderr, "analyze_bench: no photos under %s/people\n", faces.c_str());
        return 1;
    }

    const std::filesystem::path resources = Bundle::resourcesDir();
    StageTimes stages;
    FaceVisionBackends backends = platformFaceVision(resources);
    backends.faces = std::make_unique<TimedFaces>(std::move(backends.faces), stages);
    backends.landmarks = std::make_unique<TimedLandmarks>(std::move(backends.landmarks), stages);
    backends.rectangles = std::make_unique<TimedRectangles>(std::move(backends.rectangles), stages);
    backends.loadModel = [load = std::move(backends.loadModel), &stages](const std::filesystem::path& file) {
        return std::unique_ptr<EmbeddingModel>(std::make_unique<TimedModel>(load(file), stages));
    };
    FaceAnalyzer analyzer(resources, std::move(backends));
    analyzer.warm();
    std::printf("%zu frames of 640 x 480, %d rounds, one core\n", frames.size(), rounds);
    for (const bool embed : {false, true}) {
        stages = StageTimes();
        std::vector<double> ms;
        int samples = 0;
        for (int round = 0; round < rounds; ++round) {
            for (const Frame& frame : frames) {
                const auto start = std::chrono::steady_clock::now();
                const bool sample = analyzer.analyze(frame, embed).has_value();
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                samples += sample;
            }
        }
        std::printf("%-18s median %6.2f ms   p90 %6.2f ms   (%d of %zu frames gave a sample)\n",
                    embed ? "with embedding" : "without embedding", Bench::percentile(ms, 0.5),
                    Bench::percentile(ms, 0.9), samples, ms.size());
        const double n = static_cast<double>(ms.size());
        std::printf("%-18s mean per frame: detector %.2f ms, landmarks %.2f ms, rectangles %.2f ms, model %.2f ms\n",
                    "", stages.faces / n, stages.landmarks / n, stages.rectangles / n, stages.model / n);
    }
    return 0;
}
