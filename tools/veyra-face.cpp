// veyra-face: the face engine from the command line, for tuning cameras and
// for benchmarks.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/VeyraError.h"
#include "app/face/FaceAnalyzer.h"
#include "platform/linux/MediaFiles.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* usage =
    "usage: veyra-face analyze [--embed] FILE...\n"
    "  analyze   one JSON line per image or video frame: the face sample, or why there was none\n";

Json point(const Point& p) { return Json::array({p.x, p.y}); }

Json sampleJson(const FaceSample& s) {
    Json j;
    j["embedding"] = s.embedding ? Json(*s.embedding) : Json(nullptr);
    j["eyeOpenness"] = s.eyeOpenness;
    j["center"] = point(s.center);
    j["width"] = s.width;
    j["nose"] = point(s.nose);
    j["otherFace"] = s.otherFace;
    j["outline"] = s.outline ? Json(*s.outline) : Json(nullptr);
    j["glare"] = s.glare;
    return j;
}

int analyze(const std::vector<std::string>& args) {
    bool embed = false;
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        if (arg == "--embed")
            embed = true;
        else
            files.push_back(arg);
    }
    if (files.empty()) {
        std::cerr << usage;
        return 2;
    }
    FaceAnalyzer analyzer;
    int status = 0;
    for (const std::string& file : files) {
        const bool read = MediaFiles::forEachFrame(file, [&](int index, const Frame& frame) {
            Json line;
            line["file"] = file;
            line["frame"] = index;
            if (const std::optional<FaceSample> sample = analyzer.analyze(frame, embed)) {
                line["sample"] = sampleJson(*sample);
            } else {
                line["miss"] = analyzer.lastMiss();
                line["brightness"] = analyzer.lastBrightness();
            }
            std::cout << line.dump() << '\n';
            return true;
        });
        if (!read) {
            std::cerr << "veyra-face: " << file << ": cannot be read as an image or a video\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << usage;
        return 2;
    }
    try {
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "analyze") return analyze(rest);
    } catch (const VeyraError& error) {
        std::cerr << "veyra-face: " << error.description() << '\n';
        return 1;
    }
    std::cerr << usage;
    return 2;
}
