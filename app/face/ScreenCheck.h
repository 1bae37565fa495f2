#pragma once

#include <vector>

#include "app/face/Frame.h"
#include "app/face/Geometry.h"

// Two signs that the face in view is being replayed on a phone or tablet.
namespace ScreenCheck {

// How much of the face lies inside a straight-edged outline at least 30 %
// larger than the face and at most 80 % of the frame (0...1).
float framed(const std::vector<NormalizedRect>& rectangles, const NormalizedRect& face);

// The largest patch of near-white, colourless light inside the face box, as
// a fraction of a 24 x 24 grid over it (0...1).
float reflection(const Frame& frame, const NormalizedRect& face);

}  // namespace ScreenCheck
