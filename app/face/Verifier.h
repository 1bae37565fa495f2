#pragma once

#include <optional>
#include <vector>

#include "app/face/FaceSample.h"
#include "app/store/Faces.h"

// The face check. For now: how a face seen now is compared with the enrolled
// faces, and the thresholds at which it counts as the owner, as someone else,
// or as worth remembering.
class Verifier {
public:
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
};
