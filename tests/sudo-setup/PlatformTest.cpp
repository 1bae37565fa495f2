// The Linux side of the sudo check: the digest of the running executable and
// the reader that follows a program's output.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/sudo/ExecutableDigest.h"
#include "platform/linux/ProgramOutput.h"
#include "tests/pam/Sha1sum.h"
#include "tests/sudo-setup/Shell.h"

using namespace std::chrono_literals;

namespace {

// Collects what a reader hands over, from the reader's thread.
class Collected {
public:
    SystemLogStream::Chunk chunk() {
        return [this](std::string_view piece) {
            std::lock_guard lock(mutex_);
            text_.append(piece);
            changed_.notify_all();
        };
    }
    // Waits (generously) until the text holds `expected`.
    bool waitFor(const std::string& expected) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return text_.find(expected) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

bool processIsGone(pid_t pid) {
    // Gone, or a zombie waiting for a parent that is not this test.
    const std::string stat = Shell::read("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace

TEST(ExecutableDigest, IsTheSha1OfTheRunningProgram) {
    const std::string expected = sha1sumOf(std::filesystem::read_symlink("/proc/self/exe"));
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(ExecutableDigest::ownSha1(), expected);
}

TEST(ProgramOutputStream, HandsOverWhatTheProgramWritesAndGivesItTheText) {
    Collected collected;
    auto stream = programOutputStream([](const std::string& text) {
        return std::vector<std::string>{"/bin/sh", "-c", "printf 'first %s\\n' \"$0\"; exec sleep 600", text};
    });
    ASSERT_FALSE(stream->start("/usr/local/lib/pam/pam_veyra.so", collected.chunk()));
    EXPECT_TRUE(collected.waitFor("first /usr/local/lib/pam/pam_veyra.so\n")) << collected.text();
    stream->stop();
}

// stop must return although the program never ends and a process it left
// behind still holds the output open; that process ends with it.
TEST(ProgramOutputStream, StopEndsTheProgramAndWhatItStarted) {
    Collected collected;
    auto stream = programOutputStream([](const std::string&) {
        return std::vector<std::string>{"/bin/sh", "-c", "sleep 600 & echo \"left $!.\"; wait"};
    });
    ASSERT_FALSE(stream->start("x", collected.chunk()));
    ASSERT_TRUE(collected.waitFor(".")) << collected.text();
    const std::string text = collected.text();
    const pid_t left = std::stoi(text.substr(text.find("left ") + 5));
    stream->stop();
    // Signals take effect asynchronously; give the kernel a moment.
    for (int i = 0; i < 200 && !processIsGone(left); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(processIsGone(left));
    stream->stop();  // a second stop is harmless
}

TEST(ProgramOutputStream, AProgramThatCannotRunIsAnError) {
    auto stream = programOutputStream([](const std::string&) {
        return std::vector<std::string>{"/nonexistent/journalctl", "--follow"};
    });
    const std::optional<VeyraError> error = stream->start("x", [](std::string_view) {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "/nonexistent/journalctl: No such file or directory");
}
