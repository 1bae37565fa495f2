// How long one frame takes through the analyzer on one core, with and
// without the embedding, on the shared photos placed in 640 x 480 frames;
// and how deep lid-warp blinks made from those photos look to the analyzer
// beside the plain dlib pipeline (HOG box, shape predictor, same alignment);
// and how every pair of the photos scores against the recognition threshold.
//
//   build/Veyra.app/bin/analyze_bench [FACES_DIR] [--rounds N]

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/Bundle.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/Verifier.h"
#include "bench/BenchSupport.h"
#include "platform/linux/CvFrame.h"
#include "platform/linux/DlibLandmarkDetector.h"
#include "platform/linux/MediaFiles.h"
#include "tools/clips/FaceClips.h"
#include "tools/clips/PlainDlib.h"

namespace {

// Fits the photo inside 640 x 480 without changing its shape and centres it on a dark grey, fully
// opaque canvas. For example, a 1280 x 720 photo gets scale min(0.5, 0.667) = 0.5, becomes 640 x
// 360 and sits 60 rows down. Area interpolation is used only when shrinking.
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

// Milliseconds elapsed since `start`, as a fraction, on the steady clock so that wall-clock
// changes cannot skew a timing.
double since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Milliseconds spent in each backend, to see where a frame's time goes.
struct StageTimes {
    // Sums over every frame of one pass, not per-frame values. They are reset before each pass and
    // divided by the pass's frame count when printed.
    double faces = 0, landmarks = 0, rectangles = 0, model = 0;
};

// Passes each call through to the wrapped detector and adds its time to the shared totals. `t_` is
// a reference, so the totals must outlive the wrapper; in main `stages` is declared before the
// analyzer that owns the wrappers.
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

// The same pass-through timing for the landmark backend, added to `landmarks`.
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

// The same pass-through timing for the rectangle backend, added to `rectangles`.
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

// Wraps the embedding model. The analyzer creates the model itself through `loadModel`, so main
// wraps the loader rather than a model object.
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

// Every pair of the shared photos scored as the verifier scores them, with
// the product's framing and with the refit framing it replaced: no
// different-person score may come near the threshold, and no same-person
// pair that passed before may fail now.
void recognition(const std::filesystem::path& faces, FaceAnalyzer& veyra, FaceAnalyzer& before) {
    // `now` comes from the product's analyzer and `then` from the refit one. Either stays empty
    // when that analyzer gives no sample for the photo.
    struct Photo {
        std::string person, name;
        std::optional<Embedding> now, then;
    };
    std::vector<Photo> photos;
    // Expects people/<person>/<photo>. The subfolder's name is the identity, and files that cannot
    // be read as images are skipped.
    for (const auto& person : std::filesystem::directory_iterator(faces / "people"))
        for (const auto& file : std::filesystem::directory_iterator(person.path()))
            if (const auto image = MediaFiles::readImage(file.path())) {
                Photo photo{person.path().filename(), file.path().filename(), {}, {}};
                // The second argument asks for the embedding. These photos are analysed at their
                // own size, not letterboxed as in the timing.
                if (auto sample = veyra.analyze(*image, true)) photo.now = sample->embedding;
                if (auto sample = before.analyze(*image, true)) photo.then = sample->embedding;
                photos.push_back(std::move(photo));
            }
    // Directory order is unspecified, so sorting by file name keeps the pair order, and the list
    // of lost pairs, the same from run to run.
    std::sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.name < b.name; });
    // These stay at -1 when no different-person pair was scored in that framing.
    double otherNow = -1, otherThen = -1;
    int same = 0, passNow = 0, passThen = 0;
    std::vector<std::string> lost;
    for (std::size_t i = 0; i < photos.size(); ++i)
        for (std::size_t j = i + 1; j < photos.size(); ++j) {
            const Photo &a = photos[i], &b = photos[j];
            // A pair is scored only when both photos have an embedding in the same framing. A pair
            // left unscored counts as neither passing nor failing.
            const auto score = [](const std::optional<Embedding>& x, const std::optional<Embedding>& y) {
                return x && y ? std::optional<double>(Verifier::similarity(*x, {*y})) : std::nullopt;
            };
            const std::optional<double> now = score(a.now, b.now), then = score(a.then, b.then);
            // Different-person pairs only raise the highest impostor score; the pass counts cover
            // same-person pairs alone.
            if (a.person != b.person) {
                if (now) otherNow = std::max(otherNow, *now);
                if (then) otherThen = std::max(otherThen, *then);
                continue;
            }
            ++same;
            // A pair is "lost" when it reached the threshold with the refit framing but not with
            // the product's framing.
            const bool passes = now && *now >= Verifier::recognizedAt;
            const bool passed = then && *then >= Verifier::recognizedAt;
            passNow += passes;
            passThen += passed;
            if (passed && !passes) lost.push_back(a.name + " ~ " + b.name);
        }
    std::printf("\nrecognition on %zu photos (threshold %.2f)\n", photos.size(), Verifier::recognizedAt);
    // The target leaves a 0.05 margin below the threshold: were the threshold 0.60, the highest
    // different-person score would have to stay under 0.55.
    std::printf("different people, highest score   %.3f (refit %.3f)   target < %.2f   %s\n", otherNow, otherThen,
                Verifier::recognizedAt - 0.05, otherNow < Verifier::recognizedAt - 0.05 ? "met" : "MISSED");
    std::printf("same person, pairs passing        %d of %d (refit %d)\n", passNow, same, passThen);
    std::printf("pairs passing with refit only     %zu   target 0   %s\n", lost.size(),
                lost.empty() ? "met" : "MISSED");
    for (const std::string& pair : lost) std::printf("  %s\n", pair.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line, so the timings show before the slower blink clips run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Five rounds unless "--rounds N" is given; the parser never lets the count fall below 1.
    const Bench::Arguments args = Bench::parse(argc, argv, "--rounds", 5);
    const std::filesystem::path& faces = args.faces;
    const int rounds = args.count;
    // Called before anything is loaded, so every thread made afterwards also shares the one core.
    Bench::useOneCore();

    // Every readable photo of every person becomes one 640 x 480 frame, and each round times all
    // of them.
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
    // Each backend is swapped for its timing wrapper around the platform's own. All four wrappers
    // write into the same `stages`.
    FaceVisionBackends backends = platformFaceVision(resources);
    backends.faces = std::make_unique<TimedFaces>(std::move(backends.faces), stages);
    backends.landmarks = std::make_unique<TimedLandmarks>(std::move(backends.landmarks), stages);
    backends.rectangles = std::make_unique<TimedRectangles>(std::move(backends.rectangles), stages);
    // The original loader is moved into the lambda, and `stages` is captured by reference, so the
    // model loaded later is timed too.
    backends.loadModel = [load = std::move(backends.loadModel), &stages](const std::filesystem::path& file) {
        return std::unique_ptr<EmbeddingModel>(std::make_unique<TimedModel>(load(file), stages));
    };
    FaceAnalyzer analyzer(resources, std::move(backends));
    // Called before any timing starts, so whatever it does up front is not counted in the first
    // measured frame.
    analyzer.warm();
    std::printf("%zu frames of 640 x 480, %d rounds, one core\n", frames.size(), rounds);
    // Indexed by the `embed` flag: [0] is the pass without the embedding, [1] the pass with it.
    double meanMs[2] = {0, 0};
    for (const bool embed : {false, true}) {
        stages = StageTimes();
        std::vector<double> ms;
        int samples = 0;
        for (int round = 0; round < rounds; ++round) {
            for (const Frame& frame : frames) {
                const auto start = std::chrono::steady_clock::now();
                // A frame counts as a sample only when the analyzer returned a value; the time is
                // recorded either way.
                const bool sample = analyzer.analyze(frame, embed).has_value();
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                samples += sample;
            }
        }
        // `n` is frames times rounds, at least 1, because frames is non-empty and rounds is at
        // least 1.
        const double n = static_cast<double>(ms.size());
        const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / n;
        meanMs[embed] = mean;
        std::printf("%-18s mean %6.2f ms   median %6.2f ms   p90 %6.2f ms   (%d of %zu frames gave a sample)\n",
                    embed ? "with embedding" : "without embedding", mean, Bench::percentile(ms, 0.5),
                    Bench::percentile(ms, 0.9), samples, ms.size());
        // The time per frame not spent inside any timed backend, that is, the analyzer's own work
        // between calls.
        const double rest = mean - (stages.faces + stages.landmarks + stages.rectangles + stages.model) / n;
        std::printf(
            "%-18s per frame: detector %.2f ms, landmarks %.2f ms, rectangles %.2f ms, model %.2f ms, rest %.2f ms\n",
            "", stages.faces / n, stages.landmarks / n, stages.rectangles / n, stages.model / n, rest);
    }
    // The check embeds one frame in three.
    const double checkFrame = (2 * meanMs[0] + meanMs[1]) / 3;
    // With 9 ms without the embedding and 30 ms with it, (18 + 30) / 3 = 16 ms, which just meets
    // the target.
    std::printf("check frame (two of three without embedding)  mean %.2f ms   target <= 16 ms   %s\n", checkFrame,
                checkFrame <= 16 ? "met" : "MISSED");

    // Blinks: the same lid-warp clips through both pipelines.
    std::printf(
        "\nblink dips (1 - lowest / highest eye openness) on lid-warp clips, shut 2 frames (67 ms), 4 plays each\n");
    std::printf("%-20s %5s %8s %8s %7s %9s %9s %9s\n", "photo", "depth", "Veyra", "plain", "ratio", "one pass", "refit",
                "sub-pixel");
    // The reference pipeline that every blink-dip ratio below is measured against.
    FaceAnalyzer plain(resources, FaceClips::plainDlib(resources));
    // The plain pipeline's box with unrounded points: how much of a gap is
    // dlib's rounding rather than the box.
    FaceAnalyzer subPixel(resources, FaceClips::plainDlib(resources, false));
    FaceAnalyzer veyra(resources, platformFaceVision(resources));
    // The fast detector's box handed to the predictor as it is, without the
    // second pass: what the second pass is for.
    FaceVisionBackends onePassBackends = platformFaceVision(resources);
    onePassBackends.landmarks = std::make_unique<DlibLandmarkDetector>(DlibLandmarkDetector::defaultModel,
                                                                       DlibLandmarkDetector::Framing::asGiven);
    FaceAnalyzer onePass(resources, std::move(onePassBackends));
    // The box the model's mean face fills on the landmarks, refitted twice
    // from the fast detector's box: the framing before the HOG box.
    FaceVisionBackends refitBackends = platformFaceVision(resources);
    refitBackends.landmarks = std::make_unique<DlibLandmarkDetector>(DlibLandmarkDetector::defaultModel,
                                                                     DlibLandmarkDetector::Framing::refined);
    FaceAnalyzer refit(resources, std::move(refitBackends));
    const FaceClips::Generator generator(resources);
    // Starts far above any ratio, so the first measured clip replaces it.
    double worst = 1e9;
    int clips = 0, unmeasured = 0;
    for (const auto& person : std::filesystem::directory_iterator(faces / "people")) {
        std::vector<std::filesystem::path> photos;
        for (const auto& photo : std::filesystem::directory_iterator(person.path())) photos.push_back(photo.path());
        std::sort(photos.begin(), photos.end());
        std::optional<FaceClips::Portrait> portrait;
        std::filesystem::path used;
        for (const auto& photo : photos)
            if ((portrait = generator.portrait(photo, 0.34))) {
                used = photo;
                break;
            }
        if (!portrait) continue;
        for (const double depth : {1.0, 0.8, 0.6}) {
            // Each clip is played at a few offsets of a fraction of a pixel
            // and its dips averaged: the plain pipeline's whole-pixel points
            // alone move a dip by a tenth or more from one offset to another.
            double sums[5] = {0, 0, 0, 0, 0};
            int plays = 0;
            bool missed = false;
            // Four sub-pixel shifts, the same for every clip, so that rounding in any one pipeline
            // averages out.
            for (const cv::Point2d offset :
                 {cv::Point2d(0, 0), cv::Point2d(0.5, 0.25), cv::Point2d(0.25, 0.5), cv::Point2d(0.75, 0.75)}) {
                std::vector<cv::Mat> clip;
                for (const FaceClips::Pose& pose : FaceClips::blinkClip(depth))
                    clip.push_back(FaceClips::moved(portrait->posed(pose), pose.move + offset));
                const auto ours = FaceClips::blinkDip(veyra, clip);
                const auto theirs = FaceClips::blinkDip(plain, clip);
                const auto single = FaceClips::blinkDip(onePass, clip);
                const auto unrounded = FaceClips::blinkDip(subPixel, clip);
                const auto refitted = FaceClips::blinkDip(refit, clip);
                // A play counts only when all five pipelines measured it, so every average below
                // is taken over the same plays.
                if (!ours || !theirs || !single || !unrounded || !refitted) continue;
                // Only the product's and the plain pipeline's missed frames are flagged; the
                // comparison pipelines are not checked.
                missed = missed || ours->missed || theirs->missed;
                sums[0] += ours->dip;
                sums[1] += theirs->dip;
                sums[2] += single->dip;
                sums[3] += unrounded->dip;
                sums[4] += refitted->dip;
                ++plays;
            }
            // The plain dip divides every ratio, so a clip with no plays, or with no positive
            // plain dip, is reported and left out of `worst`.
            if (!plays || !(sums[1] > 0)) {
                ++unmeasured;
                std::printf("%-20s %5.1f  not measured (%s)\n", used.filename().c_str(), depth,
                            plays ? "no dip in the plain pipeline either" : "a pipeline found too few faces");
                continue;
            }
            const double ours = sums[0] / plays, theirs = sums[1] / plays, single = sums[2] / plays,
                         unrounded = sums[3] / plays, refitDip = sums[4] / plays;
            // For example, a dip of 0.45 against a plain dip of 0.50 gives 0.90, which just meets
            // the target.
            const double ratio = ours / theirs;
            worst = std::min(worst, ratio);
            ++clips;
            // The last three columns are also ratios to the plain pipeline's dip, not raw dips.
            std::printf("%-20s %5.1f %8.3f %8.3f %7.2f %9.2f %9.2f %9.2f%s%s\n", used.filename().c_str(), depth, ours,
                        theirs, ratio, single / theirs, refitDip / theirs, unrounded / theirs,
                        ratio >= 0.9 ? "" : "  below 0.90", missed ? "  (frames missed)" : "");
        }
    }
    // With no measured clip, 0 is printed and the target is reported missed.
    std::printf("lowest ratio Veyra / plain over %d clips: %.2f   target >= 0.90 on every clip   %s\n", clips,
                clips ? worst : 0.0, clips && worst >= 0.9 ? "met" : "MISSED");
    if (unmeasured) std::printf("%d clips not measured\n", unmeasured);
    // The refit analyzer plays the "before" framing, so the recognition check compares the
    // product's framing with the one it replaced.
    recognition(faces, veyra, refit);
    return 0;
}
