#include <chrono>
#include <cstdio>

#include "app/core/Dispatch.h"
#include "app/core/VeyraError.h"
#include "app/face/Camera.h"
#include "app/face/Enrolment.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/FaceCheck.h"
#include "app/face/Verifier.h"
#include "app/store/Log.h"
#include "app/store/Store.h"

Verifier::Verifier(const AnalyzerFactory& makeAnalyzer, CameraFactory makeCamera, const Clock& clock,
                   const std::function<CameraAuthorization()>& authorization)
    : makeCamera_(std::move(makeCamera)), clock_(clock), camera_(makeCamera_()) {
    const double started = clock_.now();
    analyzer_ = makeAnalyzer();
    analyzer_->warm();
    if (authorization && authorization() == CameraAuthorization::authorized) {
        try {
            camera_->prepare();
        } catch (const VeyraError&) {
            // The first scan tries again and logs what goes wrong.
        }
    }
    char line[64];
    std::snprintf(line, sizeof line, "face models ready in %.2f s", clock_.now() - started);
    log(line);
}

Verifier::~Verifier() {
    // A scan's camera may still be stopping in the background.
    cameraFree_.acquire();
    cameraFree_.release();
}

void Verifier::replaceCamera() {
    std::lock_guard lock(cameraMutex_);
    camera_ = makeCamera_();
}

namespace {

// One turn at the camera: taken when made, given back when the last holder
// lets go of it, however the scan ends. A turn never given back would block
// every later check for ever.
class CameraTurn {
public:
    explicit CameraTurn(std::binary_semaphore& free) : free_(free) { free_.acquire(); }
    ~CameraTurn() { free_.release(); }
    CameraTurn(const CameraTurn&) = delete;
    CameraTurn& operator=(const CameraTurn&) = delete;

private:
    std::binary_semaphore& free_;
};

}  // namespace

bool Verifier::scan(double seconds, const Preview& preview, int embedEvery,
                    std::function<Step(const std::optional<FaceSample>&)> step,
                    const std::function<void()>& atVerdict) {
    auto turn = std::make_shared<CameraTurn>(cameraFree_);
    std::shared_ptr<Camera> camera;
    {
        std::lock_guard lock(cameraMutex_);
        camera = camera_;
    }

    struct Shared {
        std::binary_semaphore finished{0};
        bool done = false;
        bool passed = false;
        long index = 0;
    };
    auto shared = std::make_shared<Shared>();
    try {
        camera->start([this, shared, embedEvery, step = std::move(step)](const Frame& frame) {
            if (shared->done) return;
            ++shared->index;
            const bool embed = embedEvery == 1 || shared->index % embedEvery == 1;
            const std::optional<FaceSample> sample = analyzer_->analyze(frame, embed);
            const Step result = step(sample);
            if (result == Step::done) shared->passed = true;
            if (result != Step::next) {
                shared->done = true;
                shared->finished.release();
            }
        });
    } catch (const std::exception& error) {
        // Not only the camera's own failures: a capture thread the system
        // would not start ends the scan the same way.
        log(std::string("camera: ") + error.what());
        replaceCamera();
        return false;
    }

    // From here on the camera runs, so it is stopped and the turn given back
    // on the background queue however this scan ends, a preview that throws
    // included.
    bool anyFrame = false;
    const auto stopInBackground = [&] {
        Dispatch::global([this, camera, preview, anyFrame, turn] {
            camera->stop();
            // A preview that fails must not keep the camera from its next scan.
            try {
                if (preview) preview(nullptr);
            } catch (...) {
            }
            if (!anyFrame) {
                log("camera: no frames, building a new session");
                replaceCamera();
            }
        });
    };
    // Frames still in flight while the camera stops would be handled by a
    // step whose scan has already answered; they are let go instead.
    const auto letFramesGo = [&] {
        shared->done = true;
        anyFrame = shared->index > 0;
    };

    bool passed = false;
    try {
        if (preview) preview(camera->session());

        // The limit is read on the verifier's clock, so a driven clock ends a
        // scan as surely as the real one.
        const double deadline = clock_.now() + seconds;
        for (double left = seconds; left > 0; left = deadline - clock_.now()) {
            const auto slice = std::chrono::duration<double>(std::min(left, 0.05));
            if (shared->finished.try_acquire_for(std::chrono::duration_cast<std::chrono::microseconds>(slice))) break;
        }

        camera->queue().sync([&] {
            passed = shared->passed;
            letFramesGo();
            if (atVerdict) atVerdict();
        });
    } catch (...) {
        camera->queue().sync(letFramesGo);
        stopInBackground();
        throw;
    }
    stopInBackground();
    return passed;
}

std::optional<Embedding> Verifier::check(double seconds, const Preview& preview, Cancel cancel, EventHandler event,
                                         Report report) {
    const Faces faces = Store::loadFaces();
    if (checkGallery(faces).empty()) return std::nullopt;

    const double started = clock_.now();
    FaceCheck::Callbacks callbacks;
    callbacks.cancel = std::move(cancel);
    callbacks.event = std::move(event);
    callbacks.report = std::move(report);
    callbacks.log = [](const std::string& line) { log(line); };
    callbacks.sawView = [this](const Embedding& embedding, double at) {
        std::lock_guard lock(lastViewLock_);
        lastView_ = View{embedding, at};
    };
    auto state = std::make_shared<FaceCheck>(faces, clock_, std::move(callbacks));

    FaceCheck::Tally tally;
    std::optional<Embedding> matched;
    const bool passed = scan(
        seconds, preview, checkEmbedEvery,
        [this, state](const std::optional<FaceSample>& sample) {
            return state->step(sample, analyzer_->lastMiss(), analyzer_->lastBrightness());
        },
        [&] {
            tally = state->tally();
            matched = state->matched();
        });
    for (const std::string& line : FaceCheck::verdict(tally, passed, clock_.now() - started)) log(line);
    if (!passed) return std::nullopt;
    return matched;
}

std::optional<std::vector<Embedding>> Verifier::enroll(const Preview& preview, Ticks ticks) {
    auto state = std::make_shared<Enrolment>(clock_, std::move(ticks));
    std::vector<Embedding> views;
    std::size_t covered = 0;
    const bool done = scan(
        Enrolment::seconds, preview, 1,
        [state](const std::optional<FaceSample>& sample) { return state->step(sample); },
        [&] {
            views = state->views();
            covered = state->ticks().size();
        });
    log("enroll: " + std::to_string(views.size()) + " views, " + std::to_string(covered) + " of " +
        std::to_string(Enrolment::ringSize) + " ticks");
    if (!done && views.size() < Enrolment::minimumViews) return std::nullopt;
    return views;
}

std::optional<Embedding> Verifier::takeRecentView() {
    std::lock_guard lock(lastViewLock_);
    std::optional<View> view = std::move(lastView_);
    lastView_.reset();
    if (view && clock_.now() - view->at < recentViewSeconds) return std::move(view->embedding);
    return std::nullopt;
}

void Verifier::learn(const Embedding& embedding) {
    Faces faces = Store::loadFaces();
    const float score = similarity(embedding, learnGallery(faces));
    if (score < learnAcceptedAt) return;
    const std::size_t kept = faces.addLearned(embedding);
    char message[96];
    std::snprintf(message, sizeof message, "learned a view (match %.2f), %zu kept", score, kept);
    save(faces, message);
}

void Verifier::confirm(const Embedding& embedding) {
    Faces faces = Store::loadFaces();
    const float score = similarity(embedding, confirmGallery(faces));
    if (score < confirmAcceptedAt) return;
    const std::size_t kept = faces.addConfirmed(embedding);
    char message[160];
    std::snprintf(message, sizeof message,
                  "you unlocked another way: added the face in view to your faces (match %.2f), %zu kept", score, kept);
    save(faces, message);
}

void Verifier::save(const Faces& faces, const std::string& message) {
    if (const std::optional<VeyraError> error = Store::saveFaces(faces))
        log("cannot save faces: " + error->description());
    else
        log(message);
}
