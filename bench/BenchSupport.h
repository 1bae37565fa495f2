#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// What every benchmark shares: its command line, one core, percentiles.
namespace Bench {

struct Arguments {
    std::filesystem::path faces = "../shared/faces";
    int count;
};

// [FACES_DIR] [--<countFlag> N]
inline Arguments parse(int argc, char** argv, const std::string& countFlag, int count) {
    Arguments args{"../shared/faces", count};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == countFlag && i + 1 < argc)
            args.count = std::max(1, std::atoi(argv[++i]));
        else
            args.faces = arg;
    }
    return args;
}

// Every thread of the process on one core, OpenCV's own included, as the
// camera's queue has in the application on a busy machine.
inline void useOneCore() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    cv::setNumThreads(1);
}

// 0 for no values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace Bench
