/*
 * Tests Verifier's matching rules as plain functions, with no camera. similarity scores an
 * embedding against a gallery of views. frameMatch combines a base gallery with optional learned
 * views. The gallery functions choose which enrolled views each use draws on. isDifferentFace
 * decides whether the face jumped between frames. Inputs are built so that thresholds fall on
 * exact floats, letting each case sit on or just past a limit.
 */
#include "app/face/Verifier.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Against the embedding (1, 0), a view (s, ...) scores exactly s, so every
// threshold can be met to the last bit.
const Embedding probe = {1, 0};
// (s, 0.5) against (1, 0) is s * 1 + 0.5 * 0 = s. These views are not unit length, so they score
// exactly s only against embeddings whose second entry is 0.
Embedding scoring(float score) { return {score, 0.5f}; }

TEST(VerifierSimilarityTest, GivesTheBestDotProductOverTheShorterLength) {
    struct Case {
        const char* name;
        Embedding embedding;
        std::vector<Embedding> gallery;
        float score;
    };
    // Products run over the shorter length: {0.5, 0.5, 0.5} against {1, 1} uses two entries for
    // 1.0. An empty view scores 0 and beats -0.5, yet all-negative views give their best, -0.5,
    // with no floor at 0.
    const std::vector<Case> cases = {
        {"empty gallery", probe, {}, 0},
        {"one view", {0.6f, 0.8f}, {{0.6f, 0.8f}}, 0.6f * 0.6f + 0.8f * 0.8f},
        {"the best view wins wherever it stands", probe, {scoring(0.2f), scoring(0.7f), scoring(0.5f)}, 0.7f},
        {"an empty view scores 0", probe, {{}, scoring(-0.5f)}, 0},
        {"a shorter view", {0.5f, 0.5f, 0.5f}, {{1, 1}}, 1.0f},
        {"a shorter embedding", {0.5f}, {{0.5f, 1, 1}}, 0.25f},
        {"every view pointing away", probe, {scoring(-0.75f), scoring(-0.5f)}, -0.5f},
        {"an empty embedding", {}, {scoring(0.9f)}, 0},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(Verifier::similarity(c.embedding, c.gallery), c.score) << c.name;
}

TEST(VerifierMatchTest, LearnedViewsOnlyLiftAFaceThatIsAlreadyClose) {
    struct Case {
        const char* name;
        float base;
        std::optional<std::vector<Embedding>> learned;
        float match;
        bool recognized;
    };
    // Learned views count only when the base score is at least 0.4. Even then, the result is the
    // larger of the base and the best learned score, so a learned 0.1 leaves 0.44 unchanged.
    // nextafter gives the largest float below 0.45.
    const std::vector<Case> cases = {
        {"0.39 never reaches the learned views", 0.39f, std::vector<Embedding>{scoring(0.9f)}, 0.39f, false},
        {"0.41 is lifted to a learned 0.5", 0.41f, std::vector<Embedding>{scoring(0.5f)}, 0.5f, true},
        {"exactly 0.4 admits the learned views", 0.4f, std::vector<Embedding>{scoring(0.46f)}, 0.46f, true},
        {"a worse learned view lowers nothing", 0.44f, std::vector<Embedding>{scoring(0.1f)}, 0.44f, false},
        {"absent learned views", 0.41f, std::nullopt, 0.41f, false},
        {"empty learned views", 0.41f, std::vector<Embedding>{}, 0.41f, false},
        {"exactly 0.45 is recognised", 0.45f, std::nullopt, 0.45f, true},
        {"just below 0.45 is not", std::nextafter(0.45f, 0.0f), std::nullopt, std::nextafter(0.45f, 0.0f), false},
    };
    for (const Case& c : cases) {
        const float match = Verifier::frameMatch(probe, {scoring(c.base)}, c.learned);
        EXPECT_EQ(match, c.match) << c.name;
        EXPECT_EQ(match >= Verifier::recognizedAt, c.recognized) << c.name;
    }
}

TEST(VerifierMatchTest, EachUseMatchesAgainstItsOwnViews) {
    Faces faces;
    faces.primary = {scoring(0.1f)};
    faces.alternate = {scoring(0.9f)};
    faces.looks = std::vector<Look>{{Uuid::random(), "Glasses", {scoring(0.2f)}}};
    faces.confirmed = std::vector<Embedding>{scoring(0.3f)};
    faces.learned = std::vector<Embedding>{scoring(0.4f)};

    // checkGallery and learnGallery give primary, then looks, then confirmed; confirmGallery
    // leaves out confirmed. The alternate view (0.9) and the learned view (0.4) appear in none of
    // them.
    const std::vector<Embedding> withConfirmed = {scoring(0.1f), scoring(0.2f), scoring(0.3f)};
    EXPECT_EQ(Verifier::checkGallery(faces), withConfirmed);
    EXPECT_EQ(Verifier::learnGallery(faces), withConfirmed);
    EXPECT_EQ(Verifier::confirmGallery(faces), (std::vector<Embedding>{scoring(0.1f), scoring(0.2f)}));
    EXPECT_TRUE(Verifier::checkGallery(Faces{}).empty()) << "nothing enrolled, nothing can match";
    EXPECT_EQ(Verifier::similarity(probe, Verifier::checkGallery(Faces{})), 0.0f);
}

TEST(VerifierDifferentFaceTest, MovementAndSizeAreMeasuredInThePreviousFaceWidth) {
    struct Case {
        const char* name;
        Point center;
        double width;
        Point previousCenter;
        double previousWidth;
        bool different;
    };
    // Moves start at the origin and widths are powers of two, so that a move
    // of exactly 0.35 widths is exact in binary too. The share 0.3 cannot be
    // hit exactly by a difference of widths, so its cases straddle it.
    const std::vector<Case> cases = {
        {"still", {0.5, 0.5}, 0.25, {0.5, 0.5}, 0.25, false},
        {"moved exactly 0.35 widths", {0.35 * 0.25, 0}, 0.25, {0, 0}, 0.25, false},
        {"moved 0.36 widths", {0.36 * 0.25, 0}, 0.25, {0, 0}, 0.25, true},
        {"moved 0.36 widths on a diagonal",
         {0.5 + 0.36 * 0.6 * 0.25, 0.5 - 0.36 * 0.8 * 0.25},
         0.25,
         {0.5, 0.5},
         0.25,
         true},
        {"moved 0.34 widths on a diagonal",
         {0.5 - 0.34 * 0.6 * 0.25, 0.5 + 0.34 * 0.8 * 0.25},
         0.25,
         {0.5, 0.5},
         0.25,
         false},
        {"grew by 0.29 of the width", {0.5, 0.5}, 0.5 * 1.29, {0.5, 0.5}, 0.5, false},
        {"grew by 0.31", {0.5, 0.5}, 0.5 * 1.31, {0.5, 0.5}, 0.5, true},
        {"shrank by 0.28 of the previous width (0.39 of its own)", {0.5, 0.5}, 0.36, {0.5, 0.5}, 0.5, false},
        {"shrank by 0.31", {0.5, 0.5}, 0.5 * 0.69, {0.5, 0.5}, 0.5, true},
        {"previous width 0 counts as 0.01: moved 0.003", {0.503, 0.5}, 0.0, {0.5, 0.5}, 0.0, false},
        {"previous width 0 counts as 0.01: moved 0.004", {0.504, 0.5}, 0.0, {0.5, 0.5}, 0.0, true},
        {"previous width 0 counts as 0.01: grew to 0.0029", {0.5, 0.5}, 0.0029, {0.5, 0.5}, 0.0, false},
        {"previous width 0 counts as 0.01: grew to 0.004", {0.5, 0.5}, 0.004, {0.5, 0.5}, 0.0, true},
        {"a previous width below the floor is floored too", {0.503, 0.5}, 0.005, {0.5, 0.5}, 0.005, false},
    };
    // A move of exactly 0.35 previous widths is still the same face, and 0.36 is not. (0.6, 0.8)
    // has length 1, so the diagonal cases move exactly 0.36 and 0.34 widths. A shrink from 0.5 to
    // 0.36 is 0.28 of the previous width but 0.39 of its own, and stays the same face, so the
    // previous width is the unit. Below 0.01 it is floored: a 0.003 move is 0.3 widths and 0.004
    // is 0.4.
    for (const Case& c : cases) {
        FaceSample current, previous;
        current.center = c.center;
        current.width = c.width;
        previous.center = c.previousCenter;
        previous.width = c.previousWidth;
        EXPECT_EQ(Verifier::isDifferentFace(current, previous), c.different) << c.name;
    }
}

}  // namespace
