// bin/veyra as people start it: one copy per user of the application (its
// bundle identifier, whichever folder the build is in), a copy started by an
// update let in, and the log saying how each was started; and the claim that
// keeps to one copy, on its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Bundle.h"
#include "app/core/Processes.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Launch : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in the buffer itself, so name holds the real folder afterwards.
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "veyra-launch-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home = name;
        std::filesystem::create_directories(home / "runtime");
        // The runtime folder is owner-only, as the XDG base directory spec asks of
        // XDG_RUNTIME_DIR.
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        // Stops any child still running before home is removed, so a failed test leaves no process
        // behind.
        for (pid_t pid : running) stop(pid);
        std::filesystem::remove_all(home);
    }

    // Starts bin/veyra with `args` in the private home, without a display
    // or a camera; standard error goes to `err`.
    pid_t start(const std::vector<std::string>& args, const std::string& err = "/dev/null") {
        return startProgram(std::string(VEYRA_TEST_BIN) + "/veyra", args, err);
    }
    pid_t startProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::string& err = "/dev/null") {
        // The child gets only these variables. Qt's offscreen platform needs no display, and
        // VEYRA_CAMERA names a path the test never creates.
        std::vector<std::string> env{"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                     "QT_QPA_PLATFORM=offscreen", "VEYRA_CAMERA=" + (home / "no-camera").string(),
                                     "PATH=/usr/bin:/bin"};
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv, cenv;
        // The char pointers point into argv and env, which must stay alive until posix_spawn
        // returns.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Standard output is discarded; standard error is created or truncated with mode 0600, so
        // each run's file holds only that run's output.
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int failed = posix_spawn(&pid, cargv[0], &files, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&files);
        // A failed spawn gives -1 and is not added to running, so TearDown never tries to stop it.
        if (failed) return -1;
        running.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        // Waits only when the signal was delivered.
        if (::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
        std::erase(running, pid);
    }
    // The exit status once the process ends within `limit`, else -1.
    int exitStatus(pid_t pid, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG only polls, so the loop checks every 20 ms until the deadline.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(running, pid);
                // A killed process is mapped to 128 plus its signal number, so it can never be
                // taken for a clean exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    std::string log() const {
        // The log is read afresh on each call; while the file does not exist, the result is empty.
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
    // Another build of the same application: a copy of the program in a
    // bundle of its own elsewhere, with the same Info.plist.
    std::filesystem::path otherBuild() {
        // A new folder holding a copy of the program and of Info.plist, with a link to the build's
        // Resources, so it differs from the build only in where it lives.
        const std::filesystem::path bundle = home / "Downloads/Veyra.app";
        const std::filesystem::path built = std::filesystem::path(VEYRA_TEST_BIN).parent_path();
        std::filesystem::create_directories(bundle / "bin");
        std::filesystem::copy_file(built / "bin/veyra", bundle / "bin/veyra");
        std::filesystem::copy_file(built / "Info.plist", bundle / "Info.plist");
        std::filesystem::create_directory_symlink(built / "Resources", bundle / "Resources");
        return bundle / "bin/veyra";
    }
    std::optional<ino_t> socketFile() const {
        struct stat info {};
        // lstat looks at the socket file itself; the same inode later means the file was not
        // replaced.
        if (::lstat((home / ".local/share/veyra/agent.sock").c_str(), &info) != 0) return std::nullopt;
        return info.st_ino;
    }
    static std::string firstLine(const std::string& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Each search starts one character past the last hit, so overlapping matches are counted
        // too.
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
    // The first copy logs that the user started it.
    EXPECT_NE(log().find(" started by you\n"), std::string::npos) << log();

    const std::string err = (home / "second.err").string();
    const pid_t second = start({}, err);
    // A second copy quits with 0, not with an error, and says why on standard error.
    EXPECT_EQ(exitStatus(second, 30s), 0);
    std::ifstream in(err);
    std::string said;
    std::getline(in, said);
    EXPECT_EQ(said, "Veyra is already running");

    // "12ab" is not a pid, so this copy is not treated as started by an update.
    const pid_t notANumber = start({"--after-update", "12ab"});
    EXPECT_EQ(exitStatus(notANumber, 30s), 0) << "not an update: quits like any second copy";
    // Still only one started line: neither extra copy got as far as starting.
    EXPECT_EQ(count(log(), "started "), 1u) << log();

    // The old copy does not go away here; the new one waits for it at most
    // 5 s and then starts all the same.
    const auto before = std::chrono::steady_clock::now();
    // Passing the first copy's pid marks this copy as started by an update that replaces it.
    const pid_t updated = start({"--after-update", std::to_string(first)});
    ASSERT_TRUE(waitForLog("started after an update")) << log();
    // The wait of at most 5 s is checked with some slack, at 4.5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4500ms);
    EXPECT_EQ(exitStatus(updated, 1s), -1) << "still running";

    // Once the old copy has gone, the updated one is the running copy.
    stop(first);
    // Gives the first copy half a second to go before a new copy asks.
    std::this_thread::sleep_for(500ms);
    const pid_t later = start({}, err);
    EXPECT_EQ(exitStatus(later, 30s), 0);
    EXPECT_EQ(firstLine(err), "Veyra is already running");
    EXPECT_EQ(exitStatus(updated, 1s), -1) << "still running";
}

TEST_F(Launch, AnotherBuildOfTheSameApplicationQuitsAndLeavesTheSocketAlone) {
    const std::filesystem::path other = otherBuild();
    const pid_t first = start({});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForLog("Veyra started")) << log();
    // Notes the socket's inode, so any replacement of the file would show.
    const std::optional<ino_t> socket = socketFile();
    ASSERT_TRUE(socket);

    const std::string err = (home / "other.err").string();
    const pid_t second = startProgram(other, {}, err);
    ASSERT_GT(second, 0);
    EXPECT_EQ(exitStatus(second, 30s), 0);
    EXPECT_EQ(firstLine(err), "Veyra is already running");
    EXPECT_EQ(socketFile(), socket) << "the socket is still the first copy's";
    EXPECT_EQ(count(log(), "started "), 1u) << log();
    EXPECT_EQ(exitStatus(first, 1s), -1) << "still running";
}

TEST_F(Launch, OfCopiesStartedTogetherExactlyOneRuns) {
    const std::filesystem::path other = otherBuild();
    std::vector<pid_t> copies;
    for (int i = 0; i < 4; ++i) {
        const std::string err = (home / ("copy" + std::to_string(i) + ".err")).string();
        // Even-numbered copies come from the build and odd ones from the other bundle, all started
        // without waiting.
        copies.push_back(i % 2 ? startProgram(other, {}, err) : start({}, err));
        ASSERT_GT(copies.back(), 0);
    }
    ASSERT_TRUE(waitForLog("Veyra started")) << log();
    int quit = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // A copy that exited with 0 within a second quit as a second copy; the one still running
        // is the one that started.
        if (exitStatus(copies[i], 1s) == 0) {
            ++quit;
            EXPECT_EQ(firstLine((home / ("copy" + std::to_string(i) + ".err")).string()), "Veyra is already running");
        }
    }
    EXPECT_EQ(quit, 3) << log();
    EXPECT_EQ(count(log(), "started "), 1u) << log();
}

// Which application a bundle is: what the claim is named after.
TEST_F(Launch, ABundleIsKnownByTheIdentifierInItsInfoPlist) {
    // Wraps the given entries in the XML frame of a property list with a dictionary at its root.
    const auto plist = [](const std::string& entries) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
               "</dict>\n</plist>\n";
    };
    struct Case {
        const char* name;
        std::optional<std::string> info;
        std::string identifier;
    };
    // Each case but the first gives an empty identifier: a missing key, a value that is not a
    // string, plain text, an array at the root, or no file at all.
    const std::vector<Case> cases{
        {"another application", plist("<key>CFBundleIdentifier</key><string>org.example.other</string>\n"),
         "org.example.other"},
        {"no identifier", plist("<key>CFBundleName</key><string>Veyra</string>\n"), ""},
        {"an identifier that is not text", plist("<key>CFBundleIdentifier</key><integer>7</integer>\n"), ""},
        {"not a property list", "CFBundleIdentifier=dev.veyra.app\n", ""},
        {"a list, not a dictionary", "<plist version=\"1.0\"><array><string>dev.veyra.app</string></array></plist>",
         ""},
        {"no Info.plist", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const std::filesystem::path bundle = home / "Case.app";
        std::filesystem::remove_all(bundle);
        std::filesystem::create_directories(bundle);
        if (c.info) std::ofstream(bundle / "Info.plist") << *c.info;
        EXPECT_EQ(Bundle::identifier(bundle), c.identifier) << c.name;
    }
    // The build's own bundle is the folder above the one VEYRA_TEST_BIN names.
    EXPECT_EQ(Bundle::identifier(std::filesystem::path(VEYRA_TEST_BIN).parent_path()), "dev.veyra.app")
        << "the bundle the build makes";
}

// The claim itself, between this process and a child that holds it.
TEST_F(Launch, TheClaimIsHeldUntilItsHolderEndsAndNamesIt) {
    const std::filesystem::path folder = home / "claims";
    std::filesystem::create_directories(folder);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child takes the claim, reports through the pipe, then pauses, so it keeps holding the
    // claim until it is killed.
    const pid_t holder = ::fork();
    if (holder == 0) {
        const bool taken = Processes::claimInstance(folder, "dev.veyra.app").taken;
        const char said = taken ? 'y' : 'n';
        // _exit ends the child without running the parent's exit handlers or gtest's teardown.
        if (::write(ready[1], &said, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    running.push_back(holder);
    ::close(ready[1]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(said, 'y');

    // A claim held elsewhere reports the pid of the child that holds it.
    const Processes::InstanceClaim taken = Processes::claimInstance(folder, "dev.veyra.app");
    EXPECT_FALSE(taken.taken);
    EXPECT_TRUE(taken.heldElsewhere);
    EXPECT_EQ(taken.holder, holder);

    // Claims that cannot be asked for say why, and take nothing.
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string identifier;
    };
    const std::vector<Case> cases{
        {"a folder that is not there", home / "gone", "dev.veyra.app"},
        {"an identifier that climbs out of the folder", folder, "../dev.veyra.app"},
        {"an identifier that is a hidden name", folder, ".."},
    };
    for (const Case& c : cases) {
        const Processes::InstanceClaim claim = Processes::claimInstance(c.folder, c.identifier);
        EXPECT_FALSE(claim.taken || claim.heldElsewhere) << c.name;
        EXPECT_FALSE(claim.error.empty()) << c.name;
    }

    // However the holder ends, the claim is free again: here, killed.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    std::erase(running, holder);
    // After SIGKILL the claim is free again, so its release does not depend on anything the holder
    // runs on its way out.
    EXPECT_TRUE(Processes::claimInstance(folder, "dev.veyra.app").taken);
    EXPECT_TRUE(Processes::claimInstance(folder, "dev.veyra.app").taken) << "asking again changes nothing";
    EXPECT_TRUE(Processes::claimInstance(folder, "another.app").taken) << "this process holds its one claim";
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
        // Removing .local drops the previous case's log, so waitForLog cannot match an old line.
        std::filesystem::remove_all(home / ".local");
        const pid_t pid = start(c.args);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitForLog(c.line)) << c.name << "\n" << log();
        stop(pid);
    }
}

}  // namespace
