// How the face check keeps up with a 30 fps camera: an owner clip made from
// the shared photos (a blink after a second and a half) played by the
// replay camera through the real Camera, analyzer and Verifier, all on one
// core. Prints the frames delivered, analysed and dropped, the analysis
// time per frame, and the delay from the delivery of the frame that
// completes the blink to the return of the check.
//
//   build/Veyra.app/bin/check_bench [FACES_DIR] [--runs N]

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/Bundle.h"
#include "app/core/Clock.h"
#include "app/core/Dispatch.h"
#include "app/core/VeyraError.h"
#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/Verifier.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "bench/BenchSupport.h"
#include "platform/linux/MediaFiles.h"
#include "tools/clips/FaceClips.h"

namespace {

using Steady = std::chrono::steady_clock;

// The owner blinks in one photo and is enrolled from the others.
constexpr const char* owner = "stuart";
constexpr const char* clipPhoto = "stuart2.png";
const std::vector<std::string> enrolledPhotos{"stuart1.png", "stuart3.png", "stuart4.png"};

// Converts a steady-clock duration to fractional milliseconds, so 1500 µs becomes 1.5.
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns 0 for an empty list, so a summary line prints 0.00 when no frame of that kind was timed
// in any run.
double mean(const std::vector<double>& values) {
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// What one check saw, from the camera's and the analyzer's side.
struct Timeline {
    // The replay's delivery callback, the detector on the analyzer's side and the check's
    // callbacks all touch these fields, and each of them does so only while holding this mutex.
    std::mutex mutex;
    bool open = false;  // counting: between the start of a check and its return
    // Keyed by the address of the frame's pixels as read under a ReadLock, which is the same key
    // the detector looks up. If a later frame arrives with the same address, its delivery time
    // overwrites the earlier one.
    std::unordered_map<const std::uint8_t*, Steady::time_point> deliveredAt;
    std::optional<Steady::time_point> firstDelivery, lastDelivery;
    int delivered = 0;
    int analysed = 0;
    Steady::time_point analysing{};           // the frame in analysis was picked up
    Steady::time_point analysingDelivered{};  // ... and delivered
    std::vector<double> embeddedMs, plainMs;  // analysis times with and without the embedding
    // Copied from analysingDelivered when the Verifier reports a blink. It is the delivery time of
    // the frame whose analysis was under way, and the blink-to-verdict delay is measured from it.
    std::optional<Steady::time_point> blinkDelivered;

    // Called before each check, so every printed count and time list covers one run. It also
    // reopens counting, which the loop in main closes once the check returns.
    void reset() {
        std::lock_guard lock(mutex);
        open = true;
        deliveredAt.clear();
        firstDelivery.reset();
        lastDelivery.reset();
        delivered = analysed = 0;
        embeddedMs.clear();
        plainMs.clear();
        blinkDelivered.reset();
    }
    // Frames whose time came while the replay's capture thread waited for
    // the core: the replay skips them rather than fall behind.
    int skipped() const {
        // With no delivery there is no span to measure, and lastDelivery is set only together with
        // firstDelivery.
        if (!firstDelivery) return 0;
        // The span from the first delivery to the last, in seconds, times the frame rate gives the
        // number of frame periods. For example, at 30 frames per second a span of 1.0 s gives 30
        // periods, so 31 frames were due counting the first; with 29 delivered, 2 were skipped.
        const double due =
            std::chrono::duration<double>(*lastDelivery - *firstDelivery).count() * FaceClips::framesPerSecond;
        // Clamped at 0 so that rounding, or more deliveries than periods, never gives a negative
        // count.
        return std::max(0, static_cast<int>(std::lround(due)) + 1 - delivered);
    }
};

// The platform's detector, noting when each frame's analysis begins: the
// analyzer looks for faces first.
class TimedFaceDetector : public FaceDetector {
public:
    // Keeps a reference to the timeline, so the timeline must outlive every analyzer the Verifier
    // builds. In main it is declared before the Verifier for this reason.
    TimedFaceDetector(std::unique_ptr<FaceDetector> inner, Timeline& timeline)
        : inner_(std::move(inner)), timeline_(timeline) {}

    FaceDetection detectFaces(const Frame& frame) override {
        {
            // The time is taken before either lock, so the analysis time measured from it includes
            // any wait for the pixels or for the mutex.
            const auto now = Steady::now();
            // The pixel address read here is the key the replay's callback used when it recorded
            // the delivery.
            const Frame::ReadLock pixels(frame);
            std::lock_guard lock(timeline_.mutex);
            // Frames analysed while no check is open are not counted, such as a late frame after a
            // check has returned.
            if (timeline_.open) {
                ++timeline_.analysed;
                timeline_.analysing = now;
                const auto delivered = timeline_.deliveredAt.find(pixels.data());
                // A frame whose delivery was not recorded, because it arrived while counting was
                // closed, falls back to the pick-up time. The blink delay then starts from the
                // pick-up instead.
                timeline_.analysingDelivered = delivered != timeline_.deliveredAt.end() ? delivered->second : now;
            }
        }
        // The block above has already ended, so neither the mutex nor the pixel lock is held
        // during the detector's own work.
        return inner_->detectFaces(frame);
    }

private:
    std::unique_ptr<FaceDetector> inner_;
    Timeline& timeline_;
};

// Gives nullopt when the image cannot be read or the analyzer returns no sample for it; otherwise
// it gives the sample's embedding.
std::optional<Embedding> embeddingOf(FaceAnalyzer& analyzer, const std::filesystem::path& file) {
    const auto frame = MediaFiles::readImage(file);
    const auto sample = frame ? analyzer.analyze(*frame, true) : std::nullopt;
    if (!sample) return std::nullopt;
    return sample->embedding;
}

}  // namespace

int main(int argc, char** argv) {
    // The runs default to 5 when --runs is not given.
    const Bench::Arguments args = Bench::parse(argc, argv, "--runs", 5);
    const std::filesystem::path& faces = args.faces;
    const int runs = args.count;
    // Called before any analyzer, camera or Verifier exists.
    Bench::useOneCore();

    // The photos are expected under FACES_DIR/people/stuart, where they serve both for enrolment
    // and for the clip.
    const std::filesystem::path people = faces / "people" / owner;
    std::error_code error;
    // The error_code overload makes a missing or unreadable path return false here instead of
    // throwing.
    if (!std::filesystem::is_directory(people, error)) {
        std::fprintf(stderr, "check_bench: no photos under %s\n", people.c_str());
        return 1;
    }

    // mkdtemp rewrites the trailing XXXXXX in place, which is why the path is kept in a mutable
    // string and passed through data().
    std::string home = (std::filesystem::temp_directory_path() / "veyra-check-bench-XXXXXX").string();
    if (!mkdtemp(home.data())) {
        std::fprintf(stderr, "check_bench: cannot make a temporary home\n");
        return 1;
    }
    // The enrolled faces and the log go under the temporary home, which remove_all deletes at the
    // end whatever the status.
    Store::useHome(home);
    // The log's folder is made up front, and an error from doing so is ignored through the error
    // code.
    std::filesystem::create_directories(Store::logURL().parent_path(), error);
    int status = 0;
    // A VeyraError from enrolment, from the portrait or from the check ends the bench with status
    // 1. The log sync and the removal of the home below still run.
    try {
        const std::filesystem::path resources = Bundle::resourcesDir();
        Faces enrolled;
        {
            // This analyzer lives only in this block, so it is destroyed before the Verifier
            // builds its own analyzers.
            FaceAnalyzer analyzer(resources, platformFaceVision(resources));
            for (const std::string& name : enrolledPhotos)
                if (auto embedding = embeddingOf(analyzer, people / name)) enrolled.primary.push_back(*embedding);
        }
        // Enrolment fails when none of the three photos yields an embedding, or when createDir or
        // saveFaces returns a non-zero value.
        if (enrolled.primary.empty() || Store::createDir() || Store::saveFaces(enrolled))
            throw VeyraError("cannot enrol the owner from " + people.string());

        const FaceClips::Generator generator(resources);
        const auto portrait = generator.portrait(people / clipPhoto, 0.34);
        if (!portrait) throw VeyraError("no face found in " + (people / clipPhoto).string());
        // At 30 fps, 45 still frames put the blink 1.5 s into the clip.
        const int blinkFrom = 45;
        const int blinkFrames = static_cast<int>(FaceClips::blink().size());
        // The clip is 45 still frames, then the blink's frames, then 45 more still frames. Its
        // length is therefore 90 plus blinkFrames.
        const auto poses = FaceClips::clip({FaceClips::still(blinkFrom), FaceClips::blink(), FaceClips::still(45)});
        // Each frame i is drawn from the portrait in pose i and then shifted by that pose's move.
        const FaceClips::ClipFolder clip(static_cast<int>(poses.size()), [&](int i) {
            const FaceClips::Pose& pose = poses[static_cast<std::size_t>(i)];
            return FaceClips::moved(portrait->posed(pose), pose.move);
        });

        // Declared before the Verifier, so it outlives the detector and the callbacks that refer
        // to it.
        Timeline timeline;
        // The Verifier receives factories rather than objects. Every analyzer it makes has its
        // face detector wrapped in TimedFaceDetector, and every camera it makes replays the clip.
        Verifier verifier(
            [&] {
                FaceVisionBackends backends = platformFaceVision(resources);
                backends.faces = std::make_unique<TimedFaceDetector>(std::move(backends.faces), timeline);
                return std::make_unique<FaceAnalyzer>(resources, std::move(backends));
            },
            [&] {
                return std::make_unique<Camera>(std::make_unique<FaceClips::LoopingReplay>(
                    clip.path(),
                    [&](const Frame& frame) {
                        const auto now = Steady::now();
                        const Frame::ReadLock pixels(frame);
                        std::lock_guard lock(timeline.mutex);
                        // Deliveries outside an open check are neither counted nor recorded.
                        if (!timeline.open) return;
                        ++timeline.delivered;
                        // Records the delivery time under the pixel address, for
                        // TimedFaceDetector::detectFaces to look up.
                        timeline.deliveredAt[pixels.data()] = now;
                        if (!timeline.firstDelivery) timeline.firstDelivery = now;
                        timeline.lastDelivery = now;
                    },
                    1, "30"));
            },
            systemClock(), [] { return CameraAuthorization::authorized; });

        std::printf("\n%d frames of 640 x 480 at 30 fps, the blink in frames %d-%d, %d runs, one core\n", clip.frames(),
                    blinkFrom, blinkFrom + blinkFrames - 1, runs);
        int delivered = 0, analysed = 0, skipped = 0, passes = 0;
        std::vector<double> embeddedMs, plainMs, delays;
        for (int run = 1; run <= runs; ++run) {
            // Reset before each check, so a run starts with empty counts and is open for counting.
            timeline.reset();
            const auto result = verifier.check(
                10, {}, {},
                [&](Verifier::Event event) {
                    // Only the blink event matters here; it marks the frame from which the delay
                    // is timed.
                    if (event != Verifier::Event::blinked) return;
                    std::lock_guard lock(timeline.mutex);
                    // Takes the delivery time of the frame being analysed when the blink is
                    // reported.
                    timeline.blinkDelivered = timeline.analysingDelivered;
                },
                [&](std::optional<float> match, float) {
                    // Matching is done by now; it costs microseconds.
                    const auto now = Steady::now();
                    std::lock_guard lock(timeline.mutex);
                    // A present match means the frame's analysis produced an embedding, so its
                    // time goes to embeddedMs; otherwise it goes to plainMs. Either way the time
                    // is measured from the detector's pick-up.
                    if (timeline.open)
                        (match ? timeline.embeddedMs : timeline.plainMs).push_back(ms(now - timeline.analysing));
                });
            // The return time is taken before the mutex, so waiting for the lock does not add to
            // the delay.
            const auto returned = Steady::now();
            std::lock_guard lock(timeline.mutex);
            // Closing the count means frames delivered or analysed after the return do not reach
            // this run's totals or the next one's.
            timeline.open = false;
            // A dropped frame is one that was delivered but never reached the detector. For
            // example, 100 delivered and 97 analysed gives 3 dropped.
            const int dropped = timeline.delivered - timeline.analysed;
            delivered += timeline.delivered;
            analysed += timeline.analysed;
            skipped += timeline.skipped();
            embeddedMs.insert(embeddedMs.end(), timeline.embeddedMs.begin(), timeline.embeddedMs.end());
            plainMs.insert(plainMs.end(), timeline.plainMs.begin(), timeline.plainMs.end());
            // A run counts as passed only when the check returned a result and a blink was
            // recorded. A result without a recorded blink is printed as no pass.
            if (result && timeline.blinkDelivered) {
                ++passes;
                // The delay runs from the delivery of the blink frame to the return of the check.
                delays.push_back(ms(returned - *timeline.blinkDelivered));
                std::printf("run %d: passed; %d frames delivered, %d analysed, %d dropped; blink to verdict %.1f ms\n",
                            run, timeline.delivered, timeline.analysed, dropped, delays.back());
            } else {
                std::printf("run %d: no pass; %d frames delivered, %d analysed, %d dropped\n", run, timeline.delivered,
                            timeline.analysed, dropped);
            }
        }

        // The overall mean and p90 cover every timed frame, with and without embedding.
        std::vector<double> allMs = embeddedMs;
        allMs.insert(allMs.end(), plainMs.begin(), plainMs.end());
        std::printf("\nframes delivered    %d (and %d more skipped by the replay while it waited for the core)\n",
                    delivered, skipped);
        std::printf("frames analysed     %d\n", analysed);
        const int dropped = delivered - analysed;
        std::printf(
            "frames dropped      %d (delivered, then replaced by a newer frame before analysis)   target 0   %s\n",
            dropped, dropped == 0 ? "met" : "MISSED");
        std::printf("analysis per frame  mean %6.2f ms, p90 %6.2f ms (%zu frames)   target mean <= 16 ms   %s\n",
                    mean(allMs), Bench::percentile(allMs, 0.9), allMs.size(), mean(allMs) <= 16 ? "met" : "MISSED");
        std::printf("  with embedding    mean %6.2f ms, p90 %6.2f ms (%zu frames)\n", mean(embeddedMs),
                    Bench::percentile(embeddedMs, 0.9), embeddedMs.size());
        std::printf("  without           mean %6.2f ms, p90 %6.2f ms (%zu frames)\n", mean(plainMs),
                    Bench::percentile(plainMs, 0.9), plainMs.size());
        // When no run passed there is no delay to report, and the bench exits with status 1.
        if (delays.empty()) {
            std::printf("blink to verdict    no check passed\n");
            status = 1;
        } else {
            // The target is judged on the worst delay, while the median is reported alongside it.
            const double worst = *std::max_element(delays.begin(), delays.end());
            std::printf(
                "blink to verdict    median %.1f ms, worst %.1f ms (%d of %d checks passed)   target <= 100 ms   %s\n",
                Bench::percentile(delays, 0.5), worst, passes, runs, worst <= 100 ? "met" : "MISSED");
        }
    } catch (const VeyraError& e) {
        std::fprintf(stderr, "check_bench: %s\n", e.description().c_str());
        status = 1;
    }
    // An empty task is run synchronously on the log queue before the temporary home, which holds
    // the log, is removed.
    logQueue().sync([] {});
    // The error-code overload makes a failed removal leave the status unchanged instead of
    // throwing.
    std::filesystem::remove_all(home, error);
    return status;
}
