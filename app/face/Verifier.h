#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <vector>

#include "app/core/Clock.h"
#include "app/face/CameraDevice.h"
#include "app/face/FaceSample.h"
#include "app/store/Faces.h"

class Camera;
class CameraSession;
class FaceAnalyzer;

// The one object every face check of the system runs through. It owns the
// analyzer and the camera, lets one camera scan run at a time, keeps the
// latest embedding it saw so that a face can be remembered after the owner
// unlocked another way, and adds views to the stored faces.
class Verifier {
public:
    enum class Event { firstFrame, firstFace, recognized, lost, blinked, someoneElse };
    enum class Step { next, done, cancel };

    using Preview = std::function<void(std::shared_ptr<const CameraSession> session)>;
    using Cancel = std::function<bool()>;
    using EventHandler = std::function<void(Event)>;
    using Report = std::function<void(std::optional<float> match, float openness)>;
    using Ticks = std::function<void(const std::set<int>&)>;
    using AnalyzerFactory = std::function<std::unique_ptr<FaceAnalyzer>()>;
    using CameraFactory = std::function<std::unique_ptr<Camera>()>;

    // This platform's analyzer and camera. Throws VeyraError when the
    // analyzer cannot be built.
    Verifier();
    // The analyzer is built and warmed here, timed for the log; the camera
    // is prepared at once when access is already granted.
    Verifier(const AnalyzerFactory& makeAnalyzer, CameraFactory makeCamera, const Clock& clock,
             const std::function<CameraAuthorization()>& authorization);
    // Waits for a scan still stopping its camera.
    ~Verifier();

    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // Watches the camera for up to `seconds` (from the moment it runs) for an
    // enrolled face that blinks, with no second face and no screen in view.
    // Returns the embedding of the latest recognised frame on success.
    // `cancel`, `event` and `report` are called on the camera's queue.
    std::optional<Embedding> check(double seconds, const Preview& preview = {}, Cancel cancel = {},
                                   EventHandler event = {}, Report report = {});
    // Records the owner's face while they look straight on and then roll
    // their head; the views, or nothing when too few were collected.
    std::optional<std::vector<Embedding>> enroll(const Preview& preview = {}, Ticks ticks = {});
    // The latest embedding seen by a check when under 5 s old; clears it.
    std::optional<Embedding> takeRecentView();

    // Add one view to the stored faces when it matches well enough.
    static void learn(const Embedding& embedding);
    static void confirm(const Embedding& embedding);

    // The ring position (0...39) of a nose away from its resting point, or
    // nothing while the head is near its resting pose.
    static std::optional<int> ringTick(Point nose, Point resting);

    // A frame whose match reaches this is recognised as the owner.
    static constexpr float recognizedAt = 0.45f;
    // Learned views may lift a frame's match only from here on; they help a
    // face that is already close, never a stranger.
    static constexpr float learnedAdmittedAt = 0.4f;
    // A steady face whose best match stays below this, over at least that many
    // embedded frames and seconds, is someone else.
    static constexpr float someoneElseBelow = 0.3f;
    static constexpr int someoneElseFrames = 5;
    static constexpr double someoneElseSeconds = 3.0;
    // learn and confirm add a view only when it matches this well.
    static constexpr float learnAcceptedAt = 0.45f;
    static constexpr float confirmAcceptedAt = 0.45f;
    // Between consecutive samples, a face that moved more than this many face
    // widths, or changed its width by more than this share, is another face.
    static constexpr double movedWidths = 0.35;
    static constexpr double resizedShare = 0.3;
    // Floor of the previous width, so a degenerate box cannot divide by zero.
    static constexpr double minimumWidth = 0.01;

    // The best dot product of `embedding` with each gallery vector, over the
    // shorter of the two lengths; 0 for an empty gallery, and an empty vector
    // scores 0. Scores are cosine similarities since embeddings are unit length.
    static float similarity(const Embedding& embedding, const std::vector<Embedding>& gallery);

    static bool isDifferentFace(const FaceSample& current, const FaceSample& previous);

    // What a check's frames are matched against: the enrolled views, then
    // the views confirmed after a manual unlock.
    static std::vector<Embedding> checkGallery(const Faces& faces);
    // learn accepts a view against the same views as a check.
    static std::vector<Embedding> learnGallery(const Faces& faces);
    // confirm accepts a view only against the enrolled views, so that a
    // wrongly confirmed view cannot vouch for the next one.
    static std::vector<Embedding> confirmGallery(const Faces& faces);

    // The match of one frame during a check: its score against the check
    // gallery, raised by the learned views when it is already at least
    // learnedAdmittedAt.
    static float frameMatch(const Embedding& embedding, const std::vector<Embedding>& checkGallery,
                            const std::optional<std::vector<Embedding>>& learned);

    // How long takeRecentView keeps a view.
    static constexpr double recentViewSeconds = 5.0;
    static constexpr int checkEmbedEvery = 3;

private:
    bool scan(double seconds, const Preview& preview, int embedEvery,
              std::function<Step(const std::optional<FaceSample>&)> step, const std::function<void()>& atVerdict);
    static void save(const Faces& faces, const std::string& message);
    void replaceCamera();

    std::unique_ptr<FaceAnalyzer> analyzer_;
    CameraFactory makeCamera_;
    const Clock& clock_;
    std::mutex cameraMutex_;  // guards which camera is current
    std::shared_ptr<Camera> camera_;
    std::binary_semaphore cameraFree_{1};

    struct View {
        Embedding embedding;
        double at;
    };
    std::mutex lastViewLock_;
    std::optional<View> lastView_;
};
