// bin/veyra started twice on an X display, as a person reopens it: the
// first copy opens its window, the second asks it for its settings and
// quits.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/ui/UiTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SecondStartTest : public ::testing::Test {
protected:
    // Each test gets its own Xvfb display and a fresh home from mkdtemp, with a runtime folder for
    // XDG_RUNTIME_DIR. TearDown ends any copies listed in running before removing both.
    void SetUp() override {
        REQUIRE_PROGRAM("/usr/bin/Xvfb");
        REQUIRE_PROGRAM("/usr/bin/xdotool");
        display = std::make_unique<UiTest::Display>();
        ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
        std::string name = (fs::temp_directory_path() / "veyra-second-start-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home = name;
        fs::create_directories(home / "runtime");
        // Owner-only, 0700, as the XDG base directory rules require of a runtime folder.
        fs::permissions(home / "runtime", fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t pid : running) TestProcess::end(pid, SIGTERM);
        display.reset();
        if (!home.empty()) fs::remove_all(home);
    }
    std::vector<std::string> environment() const {
        return {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "DISPLAY=" + display->name(),
                "VEYRA_CAMERA=" + (home / "no-camera").string(), "PATH=/usr/bin:/bin"};
    }
    pid_t start(const fs::path& output) {
        TestProcess::Launch launch;
        launch.arguments = {std::string(VEYRA_TEST_BIN) + "/veyra"};
        launch.environment = environment();
        // Each copy writes to its own file, truncated at start; the parent's descriptor is closed
        // after the launch.
        launch.output = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        launch.dieWithTest = true;
        const pid_t pid = TestProcess::launch(launch);
        ::close(launch.output);
        return pid;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        // One last look after the limit, so a condition met during the final sleep still counts.
        return done();
    }
    // The windows titled exactly "Veyra" that are on the screen.
    int veyraWindows() {
        // xdotool prints one window id per line; a pipe that cannot be opened gives -1.
        const std::string command =
            "DISPLAY=" + display->name() + " /usr/bin/xdotool search --onlyvisible --name '^Veyra$' 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return -1;
        int count = 0;
        char line[64];
        while (std::fgets(line, sizeof line, pipe)) ++count;
        ::pclose(pipe);
        return count;
    }

    std::unique_ptr<UiTest::Display> display;
    fs::path home;
    std::vector<pid_t> running;
};

TEST_F(SecondStartTest, TheSecondCopyAsksTheFirstForItsSettingsAndQuits) {
    const pid_t first = start(home / "first.out");
    running.push_back(first);
    // The first copy logs "started by you" once it is up; its output is shown if it never does.
    ASSERT_TRUE(waitFor([&] { return read(home / "first.out").find("started by you") != std::string::npos; }, 30s))
        << read(home / "first.out");
    // Nothing is set up in a fresh home: the setup opens by itself.
    ASSERT_TRUE(waitFor([&] { return veyraWindows() >= 1; }, 10s));
    // Half a second more lets the no-tray note appear too, so the count taken next includes it.
    std::this_thread::sleep_for(500ms);
    // The window, and the note that this desktop has no tray.
    const int windows = veyraWindows();

    // The second copy is not added to running, since it must exit on its own.
    const pid_t second = start(home / "second.out");
    int status = -1;
    // waitpid with WNOHANG returns the pid, and fills status, only after the child has exited.
    ASSERT_TRUE(waitFor([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 15s)) << "the second copy stays";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(read(home / "second.out").find("Veyra is already running"), std::string::npos);
    EXPECT_TRUE(waitFor(
        [&] { return read(home / "first.out").find("reopened: showing the settings") != std::string::npos; }, 10s))
        << read(home / "first.out");
    // Signal 0 only checks that the process still exists.
    EXPECT_EQ(::kill(first, 0), 0) << "the first copy keeps running";
    EXPECT_EQ(veyraWindows(), windows) << "the same window brought forward, no second one";
}

}  // namespace
