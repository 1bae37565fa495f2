// veyra-face: the face engine from the command line, for tuning cameras and
// for benchmarks, and for enrolling from photos where no camera is at hand.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/core/Bundle.h"
#include "app/core/Clock.h"
#include "app/core/VeyraError.h"
#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/Verifier.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "app/store/WholeFile.h"
#include "platform/linux/MediaFiles.h"
#include "platform/linux/ReplayCameraDevice.h"
#include "tools/clips/FaceClips.h"

namespace {

using Json = nlohmann::ordered_json;

// Printed to standard error, with status 2, whenever the command line does not fit.
constexpr const char* usage =
    "usage: veyra-face analyze [--embed] FILE...\n"
    "       veyra-face compare A B\n"
    "       veyra-face enroll-photos [--faces FILE] [--look NAME] FILE...\n"
    "       veyra-face check [--seconds S] [--faces FILE] CLIP\n"
    "       veyra-face enroll CLIP\n"
    "       veyra-face make-clip [--seconds S] PHOTO OUT.avi\n"
    "  analyze        one JSON line per image or video frame: the face sample, or why there was none\n"
    "  compare        the similarity of the first usable face in A and in B\n"
    "  enroll-photos  saves the faces in the photos as the main enrolment, or as a new look, in the\n"
    "                 faces file (the application's own unless --faces names another)\n"
    "  check          a real face check over CLIP (a video, or a folder of frames, played as a camera);\n"
    "                 prints each event and report with its time and the verdict; exit status 0 on a pass\n"
    "  enroll         a real enrolment over CLIP; prints the ring ticks as they fill and the views taken\n"
    "  make-clip      a 30 fps clip of the face in PHOTO, moving a little and blinking every 2 s\n"
    "CLIP plays at its own frame rate, a folder at 30 fps; VEYRA_CAMERA_FPS sets another.\n";

// A point as a two-element [x, y] array.
Json point(const Point& p) { return Json::array({p.x, p.y}); }

// The ordered JSON keeps keys in the order they are set, so every line lists its fields the same
// way; a missing embedding or outline is written as null.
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

// --embed may stand anywhere among the arguments; every other argument is taken as a file. One
// analyzer serves every file and every frame.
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
        // The callback returns true to keep reading every frame.
        const bool read = MediaFiles::forEachFrame(file, [&](int index, const Frame& frame) {
            Json line;
            line["file"] = file;
            line["frame"] = index;
            if (const std::optional<FaceSample> sample = analyzer.analyze(frame, embed)) {
                line["sample"] = sampleJson(*sample);
            } else {
                // Without a sample, the analyzer's reason and brightness from this same call
                // explain the miss.
                line["miss"] = analyzer.lastMiss();
                line["brightness"] = analyzer.lastBrightness();
            }
            std::cout << line.dump() << '\n';
            return true;
        });
        // An unreadable file sets status 1, but the remaining files are still analyzed.
        if (!read) {
            std::cerr << "veyra-face: " << file << ": cannot be read as an image or a video\n";
            status = 1;
        }
    }
    return status;
}

// The first frame of an image or video that gives a face with an embedding;
// otherwise nothing, with the reason on standard error.
std::optional<Embedding> firstFace(FaceAnalyzer& analyzer, const std::string& file) {
    std::optional<Embedding> embedding;
    std::string miss = "no frames";
    // Returning false stops at the first frame with an embedding; otherwise the last frame's
    // reason is kept, and "no frames" stays when the file has none.
    const bool read = MediaFiles::forEachFrame(file, [&](int, const Frame& frame) {
        if (std::optional<FaceSample> sample = analyzer.analyze(frame, true); sample && sample->embedding) {
            embedding = std::move(sample->embedding);
            return false;
        }
        miss = analyzer.lastMiss().empty() ? "no embedding" : analyzer.lastMiss();
        return true;
    });
    if (!read)
        std::cerr << "veyra-face: " << file << ": cannot be read as an image or a video\n";
    else if (!embedding)
        std::cerr << "veyra-face: " << file << ": no usable face: " << miss << '\n';
    return embedding;
}

// Both files go through one analyzer; b is passed as a gallery of one view, and the similarity is
// printed with four decimals. Status 1 when either file gives no face.
int compare(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::cerr << usage;
        return 2;
    }
    FaceAnalyzer analyzer;
    const std::optional<Embedding> a = firstFace(analyzer, args[0]);
    const std::optional<Embedding> b = firstFace(analyzer, args[1]);
    if (!a || !b) return 1;
    std::printf("%.4f\n", Verifier::similarity(*a, {*b}));
    return 0;
}

// Spaces around a look's name are dropped; no name at all gets a numbered
// one, as when a look is named in the settings window.
std::string lookName(const std::string& given, const Faces& faces) {
    // Only spaces are trimmed: "  Work  " gives first 2 and last 5, so substr(2, 4) is "Work". An
    // empty or all-space name with two looks saved becomes "Look 3".
    const std::size_t first = given.find_first_not_of(' ');
    if (first == std::string::npos) return "Look " + std::to_string((faces.looks ? faces.looks->size() : 0) + 1);
    return given.substr(first, given.find_last_not_of(' ') - first + 1);
}

int enrollPhotos(const std::vector<std::string>& args) {
    std::filesystem::path facesFile = Store::facesURL();
    std::optional<std::string> look;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // --faces and --look take the next argument, so either flag as the last argument has
        // nothing to take and is a usage error; a repeated flag keeps its last value.
        if ((args[i] == "--faces" || args[i] == "--look") && i + 1 == args.size()) {
            std::cerr << usage;
            return 2;
        }
        if (args[i] == "--faces")
            facesFile = std::filesystem::absolute(args[++i]);
        else if (args[i] == "--look")
            look = args[++i];
        else
            files.push_back(args[i]);
    }
    if (files.empty()) {
        std::cerr << usage;
        return 2;
    }
    // The application reads anything unreadable as no faces and would write
    // over it; a mistyped --faces must not cost someone their file.
    if (std::error_code error; std::filesystem::exists(facesFile, error)) {
        // An existing file must read and decode as faces; otherwise nothing is written, since
        // saving would replace it.
        const std::optional<std::string> text = readWholeFile(facesFile);
        if (!text || !Faces::decode(*text)) {
            std::cerr << "veyra-face: " << facesFile.string() << ": not a faces file; nothing saved\n";
            return 1;
        }
    }

    FaceAnalyzer analyzer;
    std::vector<Embedding> views;
    int status = 0;
    for (const std::string& file : files) {
        // A photo that cannot be read or gives no embedding is skipped with status 1; the views
        // from the other photos are still saved.
        const std::optional<Frame> image = MediaFiles::readImage(file);
        if (!image) {
            std::cerr << "veyra-face: " << file << ": cannot be read as an image\n";
            status = 1;
            continue;
        }
        std::optional<FaceSample> sample = analyzer.analyze(*image, true);
        if (!sample || !sample->embedding) {
            std::cerr << "veyra-face: " << file
                      << ": no usable face: " << (analyzer.lastMiss().empty() ? "no embedding" : analyzer.lastMiss())
                      << '\n';
            status = 1;
            continue;
        }
        views.push_back(std::move(*sample->embedding));
    }
    // Nothing is saved unless at least one photo gave a view.
    if (views.empty()) {
        std::cerr << "veyra-face: no photo gave a face; nothing saved\n";
        return 1;
    }

    // Load, change and save, as the application does after an enrolment.
    Faces faces = Store::loadFaces(facesFile);
    // The count is taken before the views are moved into the faces.
    const std::size_t count = views.size();
    std::string as = "the main enrolment";
    // With --look the views are added as a named look; without it they replace the main enrolment.
    if (look) {
        const std::string name = lookName(*look, faces);
        faces.addLook(name, std::move(views));
        as = "the look \"" + name + "\"";
    } else {
        faces.replacePrimary(std::move(views));
    }
    if (const std::optional<VeyraError> error = Store::saveFaces(faces, facesFile)) {
        std::cerr << "veyra-face: cannot save faces: " << error->description() << '\n';
        return 1;
    }
    std::cout << "saved " << count << (count == 1 ? " view" : " views") << " as " << as << " in " << facesFile.string()
              << '\n';
    // Status stays 1 when some photos were skipped, even though the others were saved.
    return status;
}

// The trailing "?" covers any value outside the switch's cases.
const char* eventName(Verifier::Event event) {
    switch (event) {
        case Verifier::Event::firstFrame:
            return "firstFrame";
        case Verifier::Event::firstFace:
            return "firstFace";
        case Verifier::Event::recognized:
            return "recognized";
        case Verifier::Event::lost:
            return "lost";
        case Verifier::Event::blinked:
            return "blinked";
        case Verifier::Event::someoneElse:
            return "someoneElse";
    }
    return "?";
}

// A verifier whose camera plays `clip`, on the bundle's models.
std::unique_ptr<Verifier> clipVerifier(const std::string& clip) {
    // A missing clip throws here, before any verifier is built; main turns the error into status
    // 1.
    std::error_code error;
    if (!std::filesystem::exists(clip, error)) throw VeyraError(clip + ": no such file or folder");
    // VEYRA_CAMERA_FPS is read once and captured as text, empty when unset, so every camera the
    // verifier makes replays the clip at the same rate. The authorization callback reports
    // authorized unconditionally.
    const char* rate = std::getenv("VEYRA_CAMERA_FPS");
    return std::make_unique<Verifier>(
        [] { return std::make_unique<FaceAnalyzer>(); },
        [clip, rate = std::string(rate ? rate : "")] {
            return std::make_unique<Camera>(std::make_unique<ReplayCameraDevice>(clip, rate));
        },
        systemClock(), [] { return CameraAuthorization::authorized; });
}

// --faces switches the store to another faces file before the gallery is loaded.
int check(const std::vector<std::string>& args) {
    double seconds = 10;
    std::vector<std::string> clips;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) {
            // atof gives 0 for text that is no number, which the seconds check below then rejects;
            // NaN fails it too, as !(NaN > 0) holds.
            seconds = std::atof(args[++i].c_str());
        } else if (args[i] == "--faces" && i + 1 < args.size()) {
            Store::useFacesFile(std::filesystem::absolute(args[++i]));
        } else {
            clips.push_back(args[i]);
        }
    }
    if (clips.size() != 1 || !(seconds > 0)) {
        std::cerr << usage;
        return 2;
    }
    // With an empty gallery there is no one to match, so the check stops before a camera starts.
    if (Verifier::checkGallery(Store::loadFaces()).empty()) {
        std::cerr << "veyra-face: no enrolled faces in " << Store::facesURL().string()
                  << "; enrol with enroll-photos first\n";
        return 1;
    }
    const std::unique_ptr<Verifier> verifier = clipVerifier(clips[0]);
    const double start = systemClock().now();
    // Seconds since the check began, as "%7.3f": 2.345 s prints as "  2.345", keeping the event
    // and report columns aligned.
    const auto stamp = [start] {
        char t[32];
        std::snprintf(t, sizeof t, "%7.3f", systemClock().now() - start);
        return std::string(t);
    };
    // Events and reports are printed as they come from the verifier; the exit status is 0 only
    // when a match was returned.
    const std::optional<Embedding> matched = verifier->check(
        seconds, {}, {}, [&](Verifier::Event e) { std::cout << stamp() << " event " << eventName(e) << '\n'; },
        [&](std::optional<float> match, float openness) {
            char line[96];
            if (match)
                std::snprintf(line, sizeof line, " report match %.3f openness %.3f", *match, openness);
            else
                std::snprintf(line, sizeof line, " report match - openness %.3f", openness);
            std::cout << stamp() << line << '\n';
        });
    // Running an empty task synchronously on the log queue waits for the log entries queued before
    // it, so they are handled before the process exits.
    logQueue().sync([] {});
    return matched ? 0 : 1;
}

int enroll(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << usage;
        return 2;
    }
    const std::unique_ptr<Verifier> verifier = clipVerifier(args[0]);
    std::size_t shown = 0;
    // The ring has 40 places, a '#' at each tick's index, so ticks must lie in 0...39; a line is
    // printed only when the number of ticks changes, not on every callback.
    const auto views = verifier->enroll({}, [&](const std::set<int>& ticks) {
        std::string ring(40, '.');
        for (int t : ticks) ring[static_cast<std::size_t>(t)] = '#';
        if (ticks.size() != shown) std::cout << ring << ' ' << ticks.size() << " of 40\n";
        shown = ticks.size();
    });
    logQueue().sync([] {});
    if (!views) {
        std::cout << "enrolment failed: too few views\n";
        return 1;
    }
    std::cout << views->size() << " views\n";
    return 0;
}

// Writes a clip of the photo's face, a third of the frame wide, at FaceClips' 30 fps and 640 x
// 480. Twelve seconds by default gives 360 frames.
int makeClip(const std::vector<std::string>& args) {
    double seconds = 12;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size())
            seconds = std::atof(args[++i].c_str());
        else
            files.push_back(args[i]);
    }
    if (files.size() != 2 || !(seconds > 0)) {
        std::cerr << usage;
        return 2;
    }
    const FaceClips::Generator generator(Bundle::resourcesDir());
    const auto portrait = generator.portrait(files[0], 0.34);
    if (!portrait) {
        std::cerr << "veyra-face: " << files[0] << ": no face found\n";
        return 1;
    }
    // A blink every two seconds, the face never quite still.
    std::vector<std::vector<FaceClips::Pose>> parts;
    const int total = static_cast<int>(seconds * FaceClips::framesPerSecond);
    // Each pass adds 50 still poses and a default blink of 2 + 6 + 2 = 10, 60 frames or two
    // seconds; passes are added until total is reached, so 5 s (150 frames) builds 180 poses.
    for (int made = 0; made < total; made += 60) {
        parts.push_back(FaceClips::still(50));
        parts.push_back(FaceClips::blink());
    }
    const std::vector<FaceClips::Pose> poses = FaceClips::clip(parts);
    cv::VideoWriter video(files[1], cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                          FaceClips::framesPerSecond, cv::Size(FaceClips::frameWidth, FaceClips::frameHeight));
    if (!video.isOpened()) {
        std::cerr << "veyra-face: " << files[1] << ": cannot write a video there\n";
        return 1;
    }
    // Frames beyond total are dropped. posed leaves Pose::move out, so the shift is applied here,
    // and the BGRA image is turned into the three-channel BGR frames the writer takes.
    for (std::size_t i = 0; i < poses.size() && static_cast<int>(i) < total; ++i) {
        cv::Mat bgr;
        cv::cvtColor(FaceClips::moved(portrait->posed(poses[i]), poses[i].move), bgr, cv::COLOR_BGRA2BGR);
        video.write(bgr);
    }
    std::cout << "wrote " << total << " frames to " << files[1] << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered standard output lets each event and report line appear as soon as it is
    // printed, even through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << usage;
        return 2;
    }
    // A VeyraError from any command ends with its description and status 1.
    try {
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "analyze") return analyze(rest);
        if (args[0] == "compare") return compare(rest);
        if (args[0] == "enroll-photos") return enrollPhotos(rest);
        if (args[0] == "check") return check(rest);
        if (args[0] == "enroll") return enroll(rest);
        if (args[0] == "make-clip") return makeClip(rest);
    } catch (const VeyraError& error) {
        std::cerr << "veyra-face: " << error.description() << '\n';
        return 1;
    }
    std::cerr << usage;
    return 2;
}
