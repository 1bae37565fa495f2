/*
 * Static scoring helpers for face checks. similarity gives the best dot product of an embedding
 * against a gallery, the gallery functions pick which stored views a check, a learn or a confirm
 * is scored against, frameMatch combines the check gallery with learned views for one frame, and
 * isDifferentFace compares two consecutive samples.
 */
#include "app/face/Verifier.h"

#include <algorithm>
#include <cmath>

float Verifier::similarity(const Embedding& embedding, const std::vector<Embedding>& gallery) {
    float best = 0;
    bool first = true;
    for (const Embedding& view : gallery) {
        const std::size_t length = std::min(view.size(), embedding.size());
        float score = 0;
        for (std::size_t i = 0; i < length; ++i) score += view[i] * embedding[i];
        // The largest score, which is negative when every view points away.
        best = first ? score : std::max(best, score);
        first = false;
    }
    return best;
}

bool Verifier::isDifferentFace(const FaceSample& current, const FaceSample& previous) {
    // Both tests are scaled by the earlier width. With a previous width of 0.2, a centre shift of
    // 0.08 is 0.4 widths, above 0.35, so it counts as another face; a width of 0.25 differs by a
    // 0.25 share, under 0.3, so it does not.
    const double width = std::max(minimumWidth, previous.width);
    const double moved = std::hypot(current.center.x - previous.center.x, current.center.y - previous.center.y);
    if (moved / width > movedWidths) return true;
    return std::abs(current.width - previous.width) / width > resizedShare;
}

std::vector<Embedding> Verifier::checkGallery(const Faces& faces) {
    std::vector<Embedding> gallery = faces.base();
    if (faces.confirmed) gallery.insert(gallery.end(), faces.confirmed->begin(), faces.confirmed->end());
    return gallery;
}

std::vector<Embedding> Verifier::learnGallery(const Faces& faces) { return checkGallery(faces); }

std::vector<Embedding> Verifier::confirmGallery(const Faces& faces) { return faces.base(); }

float Verifier::frameMatch(const Embedding& embedding, const std::vector<Embedding>& checkGallery,
                           const std::optional<std::vector<Embedding>>& learned) {
    // For example, 0.42 against the check gallery and 0.5 against the learned views gives 0.5,
    // while 0.38 never consults the learned views.
    const float score = similarity(embedding, checkGallery);
    if (score >= learnedAdmittedAt && learned && !learned->empty())
        return std::max(score, similarity(embedding, *learned));
    return score;
}
