#pragma once

#include <vector>

#include "app/face/Geometry.h"

// A rotation, uniform scale and translation: (x, y) -> (a x - b y + tx, b x + a y + ty).
struct Similarity {
    double a = 1;
    double b = 0;
    double tx = 0;
    double ty = 0;

    // The least-squares fit (no reflection) taking `from` onto `to`.
    static Similarity fit(const std::vector<Point>& from, const std::vector<Point>& to);

    Point apply(Point p) const { return {a * p.x - b * p.y + tx, b * p.x + a * p.y + ty}; }
};
