/*
 * Loads a dlib shape predictor file into flat arrays and runs its cascade of regression trees on a
 * greyscale image inside a face box. The constructor deserialises the model, checks that its parts
 * agree, and stores each cascade's split indices, thresholds and leaf vectors tree after tree.
 * predict depends on those checks to index without bounds tests. It keeps the shape in box units,
 * starting from the mean shape; each cascade samples pixels around the current landmarks, walks
 * every tree and adds the chosen leaves. meanFace places the mean shape in a box, and meanFaceBox
 * does the reverse, recovering a box from landmarks.
 */
#include "platform/linux/DlibShapeModel.h"

#include <cmath>
#include <fstream>

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/serialize.h>

#include "app/core/VeyraError.h"

namespace {

// Least-squares rotation and uniform scale taking `from` onto `to` (both
// centred on their means), the linear part of the similarity dlib fits
// between the mean shape and the current one.
struct Linear {
    // A point (x, y) maps to (a x - b y, b x + a y); the defaults give the identity.
    float a = 1, b = 0;  // [a -b; b a]
};

// Both arrays hold parts interleaved x,y pairs. a and b are the summed dot and cross products of
// the centred points, divided by the centred from's squared length. Example: from (0,0),(1,0) onto
// (0,0),(0,2) gives A=0, B=1, D=0.5, so a=0 and b=2: a quarter turn scaled by two.
Linear fitLinear(const float* from, const float* to, int parts) {
    double fx = 0, fy = 0, tx = 0, ty = 0;
    for (int i = 0; i < parts; ++i) {
        fx += from[2 * i];
        fy += from[2 * i + 1];
        tx += to[2 * i];
        ty += to[2 * i + 1];
    }
    fx /= parts;
    fy /= parts;
    tx /= parts;
    ty /= parts;
    double A = 0, B = 0, D = 0;
    for (int i = 0; i < parts; ++i) {
        const double px = from[2 * i] - fx, py = from[2 * i + 1] - fy;
        const double qx = to[2 * i] - tx, qy = to[2 * i + 1] - ty;
        A += px * qx + py * qy;
        B += px * qy - py * qx;
        D += px * px + py * py;
    }
    // When from has no spread (all points equal, or a NaN), there is nothing to fit, so the
    // identity is returned.
    if (!(D > 0)) return {};
    return {static_cast<float>(A / D), static_cast<float>(B / D)};
}

// Leaves a few ahead are asked for while the current one is added.
constexpr std::size_t prefetchAhead = 8;

// Adds count leaf vectors of length floats into out. __restrict lets the compiler assume out
// overlaps no leaf, so the inner loop may be vectorised. The prefetch steps 16 floats (64 bytes)
// at a time through leaf i+8, so that leaf is already on its way before its turn comes.
void addLeavesPlain(float* __restrict out, const float* const* leaves, std::size_t count, std::size_t length) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetchAhead < count)
            for (std::size_t line = 0; line < length; line += 16) __builtin_prefetch(leaves[i + prefetchAhead] + line);
        const float* __restrict leaf = leaves[i];
        for (std::size_t k = 0; k < length; ++k) out[k] += leaf[k];
    }
}

}  // namespace

DlibShapeModel::DlibShapeModel(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing, so a path that cannot be
    // checked also counts as missing.
    if (!std::filesystem::is_regular_file(file, error))
        throw VeyraError("the face landmark model " + file.string() + " is missing");

    dlib::matrix<float, 0, 1> mean;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchors;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
    try {
        std::ifstream in(file, std::ios::binary);
        int version = 0;
        // The fields are read in the order the file stores them. Any failure, including a version
        // other than 1, is rethrown below as a VeyraError naming the file.
        dlib::deserialize(version, in);
        if (version != 1) throw dlib::serialization_error("not a shape predictor of version 1");
        dlib::deserialize(mean, in);
        dlib::deserialize(forests, in);
        dlib::deserialize(anchors, in);
        dlib::deserialize(deltas, in);
    } catch (const std::exception& e) {
        throw VeyraError("the face landmark model " + file.string() + " could not be read: " + e.what());
    }

    // The mean shape is x,y pairs in box units, so half its length is the point count.
    parts_ = static_cast<int>(mean.size() / 2);
    mean_.assign(mean.begin(), mean.end());
    const auto broken = [&](const char* what) {
        return VeyraError("the face landmark model " + file.string() + " could not be read: " + what);
    };
    // Each cascade needs its own forest, anchors and deltas. These checks and the ones below are
    // what let predict index without testing bounds.
    if (parts_ == 0 || forests.size() != anchors.size() || forests.size() != deltas.size())
        throw broken("its parts do not fit together");
    const std::size_t length = 2 * static_cast<std::size_t>(parts_);
    for (std::size_t c = 0; c < forests.size(); ++c) {
        Cascade cascade;
        if (anchors[c].size() != deltas[c].size()) throw broken("its feature pixels do not fit together");
        for (std::size_t i = 0; i < anchors[c].size(); ++i) {
            if (anchors[c][i] >= static_cast<unsigned long>(parts_)) throw broken("a feature pixel has no point");
            cascade.anchors.push_back(static_cast<int>(anchors[c][i]));
            cascade.deltas.emplace_back(deltas[c][i].x(), deltas[c][i].y());
        }
        for (const dlib::impl::regression_tree& tree : forests[c]) {
            // The first tree read sets the sizes that every later tree must match.
            if (splitsPerTree_ == 0 && leavesPerTree_ == 0) {
                splitsPerTree_ = static_cast<int>(tree.splits.size());
                leavesPerTree_ = static_cast<int>(tree.leaf_values.size());
            }
            // Full trees of one depth only: the walk below counts on it.
            if (static_cast<int>(tree.splits.size()) != splitsPerTree_ ||
                static_cast<int>(tree.leaf_values.size()) != leavesPerTree_ || leavesPerTree_ != splitsPerTree_ + 1)
                throw broken("its trees are not all full and of one depth");
            // Splits are stored tree after tree, splitsPerTree_ apiece, in node order, so node n
            // of tree t sits at t*splitsPerTree_+n.
            for (const dlib::impl::split_feature& split : tree.splits) {
                if (split.idx1 >= anchors[c].size() || split.idx2 >= anchors[c].size())
                    throw broken("a split reads a pixel that is not there");
                cascade.splitFirst.push_back(static_cast<int>(split.idx1));
                cascade.splitSecond.push_back(static_cast<int>(split.idx2));
                cascade.thresholds.push_back(split.thresh);
            }
            // Leaves follow the same tree-after-tree order, each 2*parts_ floats long, so leaf l
            // of tree t starts at (t*leavesPerTree_+l)*length.
            for (const dlib::matrix<float, 0, 1>& leaf : tree.leaf_values) {
                if (static_cast<std::size_t>(leaf.size()) != length) throw broken("a leaf has the wrong length");
                cascade.leaves.insert(cascade.leaves.end(), leaf.begin(), leaf.end());
            }
        }
        cascades_.push_back(std::move(cascade));
    }
}

// The shape stays in box units throughout and is mapped to pixel coordinates, unrounded, only at
// the end.
std::vector<cv::Point2f> DlibShapeModel::predict(const cv::Mat& grey, const Box& box) const {
    CV_Assert(grey.type() == CV_8UC1);
    const std::size_t length = 2 * static_cast<std::size_t>(parts_);
    std::vector<float> shape = mean_;
    std::vector<float> pixels;
    std::vector<const float*> chosen;
    // Box units to pixels: (0,0) on the top-left corner, (1,1) on the
    // bottom-right one, as dlib maps them.
    const double left = static_cast<double>(box.left), top = static_cast<double>(box.top);
    const double spanX = static_cast<double>(box.right - box.left), spanY = static_cast<double>(box.bottom - box.top);

    for (const Cascade& cascade : cascades_) {
        // The fit is redone for each cascade, from the mean onto the current shape, so the feature
        // offsets turn and scale with the face as estimated so far.
        const Linear t = fitLinear(mean_.data(), shape.data(), parts_);
        pixels.resize(cascade.anchors.size());
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const cv::Point2f d = cascade.deltas[i];
            const std::size_t anchor = static_cast<std::size_t>(cascade.anchors[i]);
            // A feature pixel is its anchor landmark plus its delta under that rotation and scale.
            const float u = (t.a * d.x - t.b * d.y) + shape[2 * anchor];
            const float v = (t.b * d.x + t.a * d.y) + shape[2 * anchor + 1];
            // floor(x+0.5) rounds halves upward. A pixel outside the image reads as 0 rather than
            // failing.
            const long x = static_cast<long>(std::floor(left + spanX * static_cast<double>(u) + 0.5));
            const long y = static_cast<long>(std::floor(top + spanY * static_cast<double>(v) + 0.5));
            pixels[i] = x >= 0 && y >= 0 && x < grey.cols && y < grey.rows
                            ? grey.at<std::uint8_t>(static_cast<int>(y), static_cast<int>(x))
                            : 0.0f;
        }

        // Every tree is walked before any leaf is added: the walks need only
        // the pixels, and knowing all the leaves first lets the memory
        // fetch many of them at once, where adding as each walk ends waits
        // for one leaf at a time.
        const std::size_t trees = cascade.thresholds.size() / static_cast<std::size_t>(splitsPerTree_);
        const std::size_t splits = static_cast<std::size_t>(splitsPerTree_);
        chosen.resize(trees);
        for (std::size_t tree = 0; tree < trees; ++tree) {
            const int* first = cascade.splitFirst.data() + tree * splits;
            const int* second = cascade.splitSecond.data() + tree * splits;
            const float* thresholds = cascade.thresholds.data() + tree * splits;
            std::size_t node = 0;
            // Nodes are numbered as a full binary heap, with the children of n at 2n+1 (difference
            // above threshold) and 2n+2. With 3 splits, the walk ends on node 3 to 6, which is
            // leaf 0 to 3.
            while (node < splits)
                node = pixels[static_cast<std::size_t>(first[node])] - pixels[static_cast<std::size_t>(second[node])] >
                               thresholds[node]
                           ? 2 * node + 1
                           : 2 * node + 2;
            chosen[tree] =
                cascade.leaves.data() + (tree * static_cast<std::size_t>(leavesPerTree_) + (node - splits)) * length;
        }
        addLeavesPlain(shape.data(), chosen.data(), trees, length);
    }

    std::vector<cv::Point2f> points(static_cast<std::size_t>(parts_));
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {static_cast<float>(left + spanX * static_cast<double>(shape[2 * i])),
                     static_cast<float>(top + spanY * static_cast<double>(shape[2 * i + 1]))};
    return points;
}

// Places the mean shape in box without any regression: the shape predict starts from, in pixels.
std::vector<cv::Point2f> DlibShapeModel::meanFace(const Box& box) const {
    std::vector<cv::Point2f> points(static_cast<std::size_t>(parts_));
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {static_cast<float>(static_cast<double>(box.left) +
                                        static_cast<double>(box.right - box.left) * mean_[2 * i]),
                     static_cast<float>(static_cast<double>(box.top) +
                                        static_cast<double>(box.bottom - box.top) * mean_[2 * i + 1])};
    return points;
}

// Recovers the box in which the mean shape best matches the chosen landmarks, so that mapping the
// mean through it approximates those points.
DlibShapeModel::Box DlibShapeModel::meanFaceBox(const std::vector<cv::Point2f>& points,
                                                const std::vector<int>& chosen) const {
    // points ~ corner + side * mean: a line fit of the chosen coordinates,
    // x and y sharing the side.
    double n = 0, smm = 0, spx = 0, spy = 0, smp = 0, smx = 0, smy = 0;
    for (const int i : chosen) {
        // Indices outside the model or outside points are skipped rather than rejected.
        if (i < 0 || i >= parts_ || static_cast<std::size_t>(i) >= points.size()) continue;
        const double mx = mean_[2 * static_cast<std::size_t>(i)], my = mean_[2 * static_cast<std::size_t>(i) + 1];
        const double px = points[static_cast<std::size_t>(i)].x, py = points[static_cast<std::size_t>(i)].y;
        n += 1;
        smx += mx;
        smy += my;
        smm += mx * mx + my * my;
        spx += px;
        spy += py;
        smp += mx * px + my * py;
    }
    // With fewer than two usable points, or with their mean positions all at one spot, the side
    // cannot be determined, so {0, 0, -1, -1} is returned.
    if (n < 2) return {0, 0, -1, -1};
    // Minimise sum (cx + s mx - px)^2 + (cy + s my - py)^2 over cx, cy, s.
    const double mxBar = smx / n, myBar = smy / n, pxBar = spx / n, pyBar = spy / n;
    const double var = smm / n - mxBar * mxBar - myBar * myBar;
    const double cov = smp / n - mxBar * pxBar - myBar * pyBar;
    if (!(var > 0)) return {0, 0, -1, -1};
    // The least-squares slope. Example: mean points (0,0),(1,1) seen at (10,20),(30,40) give var
    // 0.5 and cov 10, so side 20, corner (10,20) and box (10,20,30,40).
    const double side = cov / var;
    const double cornerX = pxBar - side * mxBar, cornerY = pyBar - side * myBar;
    // Both corners are rounded to the nearest whole pixel, and x and y share one side length.
    return {std::lround(cornerX), std::lround(cornerY), std::lround(cornerX + side), std::lround(cornerY + side)};
}
