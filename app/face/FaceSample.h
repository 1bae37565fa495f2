#pragma once

#include <optional>
#include <vector>

#include "app/face/Geometry.h"

// A face embedding: unit length, as long as the model's output.
using Embedding = std::vector<float>;

// What one analysed frame says about the largest face in it.
struct FaceSample {
    std::optional<Embedding> embedding;  // only when the frame was analysed with an embedding
    float eyeOpenness = 0;               // mean height-to-width ratio of both eyes, aligned coordinates
    Point center;                        // face box centre, normalised, origin bottom left
    double width = 0;                    // face box width, fraction of the frame width
    Point nose;                          // mean nose point in the aligned 112 x 112 frame
    bool otherFace = false;              // a second face at least 0.15 of the frame wide
    std::optional<float> outline;        // screen-frame sign, only with an embedding
    float glare = 0;                     // screen-glare sign
};
