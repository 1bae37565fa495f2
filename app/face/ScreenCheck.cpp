/*
 * Gives two screen signs for a face box. framed returns the largest share of the face covered by a
 * detected rectangle that holds the face centre, is at least 1.3 times the face's area and is at
 * most 0.8 of the frame. reflection splits the face box into a 24 × 24 grid and returns the
 * fraction of cells in the largest edge-connected group of near-white, near-grey cells.
 */
#include "app/face/ScreenCheck.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ScreenCheck {

float framed(const std::vector<NormalizedRect>& rectangles, const NormalizedRect& face) {
    const double faceArea = face.width * face.height;
    if (faceArea <= 0) return 0;
    const Point centre{face.midX(), face.midY()};
    double best = 0;
    for (const NormalizedRect& r : rectangles) {
        const double area = r.width * r.height;
        // A face of 0.2 × 0.25 has an area of 0.05, so a rectangle counts only with an area from
        // 0.065 to 0.8.
        if (area < 1.3 * faceArea || area > 0.8 || !r.contains(centre)) continue;
        const NormalizedRect overlap = r.intersection(face);
        if (overlap.isEmpty()) continue;
        best = std::max(best, overlap.width * overlap.height / faceArea);
    }
    return static_cast<float>(best);
}

namespace {

constexpr int grid = 24;
constexpr int cells = grid * grid;

// Flood fill with an explicit stack. A cell is marked visited when pushed, so it is pushed at most
// once and the stack never holds more than cells entries.
int largestGroup(const std::array<bool, cells>& bright) {
    std::array<bool, cells> visited{};
    std::array<int, cells> stack{};
    int largest = 0;
    for (int start = 0; start < cells; ++start) {
        if (!bright[start] || visited[start]) continue;
        int size = 0, top = 0;
        stack[top++] = start;
        visited[start] = true;
        while (top > 0) {
            const int cell = stack[--top];
            ++size;
            const int row = cell / grid, column = cell % grid;
            const int neighbours[4][2] = {{row, column - 1}, {row, column + 1}, {row - 1, column}, {row + 1, column}};
            for (const auto& n : neighbours) {
                if (n[0] < 0 || n[0] >= grid || n[1] < 0 || n[1] >= grid) continue;
                const int next = n[0] * grid + n[1];
                if (bright[next] && !visited[next]) {
                    visited[next] = true;
                    stack[top++] = next;
                }
            }
        }
        largest = std::max(largest, size);
    }
    return largest;
}

}  // namespace

float reflection(const Frame& frame, const NormalizedRect& face) {
    const Frame::ReadLock lock(frame);
    if (!lock) return 0;
    const int W = frame.width(), H = frame.height();
    const int x0 = std::max(0, static_cast<int>(face.minX() * W));
    const int x1 = std::min(W, static_cast<int>(face.maxX() * W));
    // Rows are flipped because the box has a bottom-left origin and pixel rows run from the top.
    const int y0 = std::max(0, static_cast<int>((1 - face.maxY()) * H));
    const int y1 = std::min(H, static_cast<int>((1 - face.minY()) * H));
    // Below 72 pixels, some grid cells would be less than 3 pixels across.
    if (x1 - x0 < 72 || y1 - y0 < 72) return 0;

    std::array<std::array<std::uint64_t, 3>, cells> sums{};
    std::array<std::uint64_t, cells> counts{};
    const int spanX = x1 - x0, spanY = y1 - y0;
    // The lookup spares a division per pixel for the first 4096 columns; columns beyond that
    // compute their cell inline.
    std::array<int, 4096> columnCell{};  // frames wider than this are capped below
    const int columns = std::min(spanX, static_cast<int>(columnCell.size()));
    for (int x = 0; x < columns; ++x) columnCell[x] = x * grid / spanX;
    for (int y = y0; y < y1; ++y) {
        // With spanY = 240 each grid row covers 10 pixel rows, so y − y0 = 25 falls in grid row 2
        // and rowBase is 48.
        const int rowBase = (y - y0) * grid / spanY * grid;
        const std::uint8_t* p = lock.data() + static_cast<std::ptrdiff_t>(y) * frame.bytesPerRow() + 4 * x0;
        for (int x = 0; x < spanX; ++x, p += 4) {
            const int cell = rowBase + (x < columns ? columnCell[x] : x * grid / spanX);
            sums[cell][0] += p[0];
            sums[cell][1] += p[1];
            sums[cell][2] += p[2];
            ++counts[cell];
        }
    }

    std::array<bool, cells> bright{};
    for (int c = 0; c < cells; ++c) {
        const std::uint64_t n = std::max<std::uint64_t>(counts[c], 1);
        const std::uint64_t m0 = sums[c][0] / n, m1 = sums[c][1] / n, m2 = sums[c][2] / n;
        const std::uint64_t lo = std::min({m0, m1, m2}), hi = std::max({m0, m1, m2});
        // A cell is bright when all three channel means are at least 225 and differ by less than
        // 19.
        bright[c] = lo >= 225 && hi - lo < 19;
    }
    return static_cast<float>(largestGroup(bright)) / cells;
}

}  // namespace ScreenCheck
