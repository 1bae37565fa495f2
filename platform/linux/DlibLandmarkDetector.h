#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/face/FaceVision.h"
#include "platform/linux/DlibShapeModel.h"

// The 68 landmarks of dlib's shape predictor, grouped into the regions the
// analyzer reads: eyes 36-41 and 42-47, each pupil the mean of its eye,
// outer lips 48-59, nose 27-35.
//
// The predictor was trained on the boxes of dlib's HOG detector, and a box
// framed otherwise (the fast detector's, however reshaped) makes it place
// the eyelids badly enough to hide half a blink. So by default the HOG
// detector itself finds the box, but only around the box handed over, on
// the few levels of its pyramid that fit it: the very box it would have
// found on the whole frame, for a fraction of the cost. The points are
// then rounded to whole pixels as dlib's own predictor gives them, so that
// an eye opens and closes exactly as much as in dlib's plain pipeline.
// Where the HOG detector sees no face there (a head turned too far for
// it), the box the model's mean face fills on the first landmarks is where
// the predictor looks again, twice, each time from the last landmarks.
class DlibLandmarkDetector : public LandmarkDetector {
public:
    static constexpr const char* defaultModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

    enum class Framing {
        asGiven,   // one pass on the box handed over, as a HOG box would be used
        refined,   // more passes, each on the box of the mean face over the last landmarks
        detected,  // one pass on dlib's HOG box found near the given one, else as `refined`; whole pixels
    };

    // Throws VeyraError when the model is missing or unreadable.
    explicit DlibLandmarkDetector(const std::filesystem::path& model = defaultModel,
                                  Framing framing = Framing::detected);
    ~DlibLandmarkDetector() override;
    FaceLandmarks landmarks(const Frame& frame, const NormalizedRect& face) override;

    // The regions of one shape of 68 landmarks, `point(i)` being landmark i
    // in normalised image coordinates.
    static FaceLandmarks regions(const std::function<Point(std::size_t)>& point);

private:
    struct NearbyFaces;

    DlibShapeModel model_;
    Framing framing_;
    std::unique_ptr<NearbyFaces> nearby_;
};
