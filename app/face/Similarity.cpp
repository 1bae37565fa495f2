#include "app/face/Similarity.h"

#include <algorithm>

Similarity Similarity::fit(const std::vector<Point>& from, const std::vector<Point>& to) {
    const double n = static_cast<double>(from.size());
    Point ms, md;
    for (const Point& s : from) {
        ms.x += s.x;
        ms.y += s.y;
    }
    for (const Point& d : to) {
        md.x += d.x;
        md.y += d.y;
    }
    // Both means are taken over the source count, so that a short
    // destination list cannot shift the centre the fit turns about.
    ms = {ms.x / n, ms.y / n};
    md = {md.x / n, md.y / n};

    double A = 0, B = 0, D = 0;
    const std::size_t pairs = std::min(from.size(), to.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const double px = from[i].x - ms.x, py = from[i].y - ms.y;
        const double qx = to[i].x - md.x, qy = to[i].y - md.y;
        A += px * qx + py * qy;
        B += px * qy - py * qx;
        D += px * px + py * py;
    }
    Similarity t;
    t.a = A / D;
    t.b = B / D;
    t.tx = md.x - (ms.x * t.a - ms.y * t.b);
    t.ty = md.y - (ms.x * t.b + ms.y * t.a);
    return t;
}
