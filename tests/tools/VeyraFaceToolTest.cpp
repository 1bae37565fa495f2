// veyra-face as people run it: one JSON line per frame, errors named on
// standard error, the exit status telling whether every file was read.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/SharedFaces.h"

namespace {

// Result of one run. status stays -1 if popen fails or the tool ends by a signal. Each out entry
// keeps the line feed that fgets leaves on. err holds all of standard error.
struct ToolRun {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
};

// Goes through the shell, so args is split on spaces and the 2> redirect takes effect. Standard
// output is read line by line from the pipe, and standard error is read back from the file only
// after pclose has waited for the tool to end.
ToolRun run(const std::string& args) {
    // One file per test process: ctest runs this suite's cases side by side.
    const std::filesystem::path err =
        std::filesystem::temp_directory_path() / ("veyra-face-tool-" + std::to_string(::getpid()) + ".err");
    const std::string command = std::string(VEYRA_TEST_BIN) + "/veyra-face " + args + " 2>" + err.string();
    ToolRun result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    // A line longer than 65535 bytes arrives as several entries in out, which would break the
    // per-line JSON parse.
    char line[1 << 16];
    while (fgets(line, sizeof line, pipe)) result.out.emplace_back(line);
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code: only a normal exit yields 0, 1, and so on; a
    // crash becomes -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err);
    result.err.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(err);
    return result;
}

class VeyraFaceTool : public ::testing::Test {
protected:
    // Named by the test, so cases running side by side never share files. dark.png is a flat
    // 160x120 image with channels 30, 60 and 90. notes.png has an image extension but holds text,
    // so only its content makes it unreadable.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("veyra-face-tool-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir);
        cv::imwrite((dir / "dark.png").string(), cv::Mat(120, 160, CV_8UC3, cv::Scalar(30, 60, 90)));
        std::ofstream(dir / "notes.png") << "not an image";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(VeyraFaceTool, ReportsMissesAndGoesOnPastUnreadableFiles) {
    const ToolRun r = run("analyze " + (dir / "notes.png").string() + " " + (dir / "missing.jpg").string() + " " +
                          (dir / "dark.png").string());
    // Exit status 1 because two of the three files could not be read; the single output line shows
    // the tool still went on to the third.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("notes.png"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.jpg"), std::string::npos) << r.err;
    ASSERT_EQ(r.out.size(), 1u);
    const auto line = nlohmann::ordered_json::parse(r.out[0]);
    EXPECT_EQ(line["file"], (dir / "dark.png").string());
    EXPECT_EQ(line["frame"], 0);
    EXPECT_EQ(line["miss"], "no face");
    // 60 is the plain mean of the channel values 30, 60 and 90.
    EXPECT_FLOAT_EQ(line["brightness"].get<float>(), 60);
}

TEST_F(VeyraFaceTool, PrintsEverySampleFieldInOrderForEachVideoFrame) {
    REQUIRE_SHARED_FACES();
    const ToolRun photo = run("analyze --embed " + (SharedFaces::photosOf("leonard").at(0)).string());
    ASSERT_EQ(photo.status, 0) << photo.err;
    ASSERT_EQ(photo.out.size(), 1u);
    // ordered_json keeps the keys in printed order, which the key comparison below depends on.
    const auto line = nlohmann::ordered_json::parse(photo.out[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : line["sample"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"embedding", "eyeOpenness", "center", "width", "nose", "otherFace",
                                              "outline", "glare"}));
    // The embedding is printed here because of --embed; the clip run below leaves it off.
    EXPECT_EQ(line["sample"]["embedding"].size(), 512u);

    const ToolRun clip = run("analyze " + (SharedFaces::dir() / "clips" / "stage_clip.mp4").string());
    ASSERT_EQ(clip.status, 0) << clip.err;
    // One line per frame, numbered from 0, so 275 frames end at frame 274.
    EXPECT_EQ(clip.out.size(), 275u);
    EXPECT_EQ(nlohmann::json::parse(clip.out.back())["frame"], 274);
}

}  // namespace
