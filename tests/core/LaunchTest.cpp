// bin/veyra as people start it: one copy per user, a copy started by an
// update let in, and the log saying how each was started.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "veyra-launch-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home = name;
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t pid : running) stop(pid);
        std::filesystem::remove_all(home);
    }

    // Starts bin/veyra with `args` in the private home, without a display
    // or a camera; standard error goes to `err`.
    pid_t start(const std::vector<std::string>& args, const std::string& err = "/dev/null") {
        std::vector<std::string> env{"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                     "QT_QPA_PLATFORM=offscreen", "VEYRA_CAMERA=" + (home / "no-camera").string(),
                                     "PATH=/usr/bin:/bin"};
        std::vector<std::string> argv{std::string(VEYRA_TEST_BIN) + "/veyra"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int failed = posix_spawn(&pid, cargv[0], &files, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&files);
        if (failed) return -1;
        running.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        if (::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
        std::erase(running, pid);
    }
    // The exit status once the process ends within `limit`, else -1.
    int exitStatus(pid_t pid, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(running, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    std::string log() const {
        std::ifstream in(home / ".local/state/veyra/Veyra.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool waitForLog(const std::string& text, std::chrono::seconds limit = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::filesystem::path home;
    std::vector<pid_t> running;
};

TEST_F(Launch, ASecondCopyQuitsAndACopyStartedByAnUpdateRuns) {
    const pid_t first = start({});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForLog("Veyra started")) << log();
    EXPECT_NE(log().find(" started by you\n"), std::string::npos) << log();

    const std::string err = (home / "second.err").string();
    const pid_t second = start({}, err);
    EXPECT_EQ(exitStatus(second, 30s), 0);
    std::ifstream in(err);
    std::string said;
    std::getline(in, said);
    EXPECT_EQ(said, "Veyra is already running");

    const pid_t notANumber = start({"--after-update", "12ab"});
    EXPECT_EQ(exitStatus(notANumber, 30s), 0) << "not an update: quits like any second copy";
    EXPECT_EQ(count(log(), "started "), 1u) << log();

    // The old copy does not go away here; the new one waits for it at most
    // 5 s and then starts all the same.
    const auto before = std::chrono::steady_clock::now();
    const pid_t updated = start({"--after-update", std::to_string(first)});
    ASSERT_TRUE(waitForLog("started after an update")) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4500ms);
    EXPECT_EQ(exitStatus(updated, 1s), -1) << "still running";
}

TEST_F(Launch, SaysHowItWasStarted) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* line;
    };
    const std::vector<Case> cases{
        {"by the login item", {"--started-at-login"}, " started at login\n"},
        {"by an update whose old copy has gone", {"--after-update", "2147483647"}, " started after an update\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(home / ".local");
        const pid_t pid = start(c.args);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitForLog(c.line)) << c.name << "\n" << log();
        stop(pid);
    }
}

}  // namespace
