#pragma once

#include "app/face/FaceVision.h"

// Straight-edged four-sided outlines (the edge of a phone or tablet held up
// to the camera): edges, contours, polygon approximation, then the request's
// limits on size, aspect, corner angles and how much of the outline the
// edges actually support.
class QuadrilateralFinder : public RectangleDetector {
public:
    RectangleDetection detectRectangles(const Frame& frame, const RectangleRequest& request) override;
};
