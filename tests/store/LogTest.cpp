/*
 * Tests the log. logLine stamps a message with the UTC time to the second, then adds a space, the
 * message and one newline. log prints the line to standard output and leaves the file write to
 * logQueue, whose sync waits for everything queued before it. LogTest gives each test its own home
 * through TempHome and drains the queue before teardown. The cases cover appending, a missing
 * folder, callers not waiting for the file, line order across threads, and logging while the
 * process exits.
 */
#include "app/store/Log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/Dispatch.h"
#include "app/store/Store.h"
#include "tests/store/TempHome.h"

namespace {

using namespace std::chrono;

class LogTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // log writes to the file only when this folder already exists, as the no-folder test
        // shows.
        std::filesystem::create_directories(Store::logURL().parent_path());
    }
    void TearDown() override {
        // Drains queued writes while the temporary home still exists.
        logQueue().sync([] {});
        TempHome::TearDown();
    }

    // Splits text at newlines. Any text after the last newline is left out and flagged, since
    // every write should end in one.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(start, text.size()) << "the file ends with a whole line";
        return lines;
    }

    // The line's message, after checking that it starts with a time stamp.
    static std::string message(const std::string& line) {
        // A stamp such as 1970-01-01T00:00:00Z is 20 characters, so Z sits at index 19, the space
        // at 20, and the message starts at 21.
        EXPECT_GE(line.size(), 21u);
        EXPECT_EQ(line.substr(19, 2), "Z ") << line;
        return line.size() > 21 ? line.substr(21) : "";
    }
};

// Builds a whole-second UTC time from calendar fields.
sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(LogLineTest, StampsTheTimeInUtcToTheWholeSecond) {
    struct Case {
        system_clock::time_point time;
        std::string message;
        std::string line;
    };
    // Milliseconds are cut, not rounded. Half a second before the epoch floors to 23:59:59 of the
    // day before. Embedded newlines and an empty message are kept as given, with one newline
    // added.
    const std::vector<Case> cases = {
        {sys_seconds(), "start", "1970-01-01T00:00:00Z start\n"},
        {at(2026, 12, 6, 4, 49, 2) + milliseconds(999), "cut, not rounded", "2026-12-06T04:49:02Z cut, not rounded\n"},
        {at(2024, 2, 29, 23, 59, 59), "leap day", "2024-02-29T23:59:59Z leap day\n"},
        {sys_seconds() - milliseconds(500), "before 1970", "1969-12-31T23:59:59Z before 1970\n"},
        {at(2026, 1, 1, 0, 0, 0), "two\nlines", "2026-01-01T00:00:00Z two\nlines\n"},
        {at(2026, 1, 1, 0, 0, 0), "", "2026-01-01T00:00:00Z \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(logLine(c.time, c.message), c.line);
}

TEST_F(LogTest, TheFirstLineCreatesTheFileAndLaterOnesAppend) {
    log("first");
    logQueue().sync([] {});
    const std::vector<std::string> one = lines(read(Store::logURL()));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(message(one[0]), "first");

    // The two-line message becomes two file lines, and only the first carries a stamp.
    log("second\nspans two lines");
    logQueue().sync([] {});
    const std::vector<std::string> three = lines(read(Store::logURL()));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], one[0]);
    EXPECT_EQ(message(three[1]), "second");
    EXPECT_EQ(three[2], "spans two lines");
}

TEST_F(LogTest, WithoutItsFolderTheLogStillPrintsAndCreatesNothing) {
    // With the folder gone, the file copy cannot be written, but the printed copy must still
    // appear.
    std::filesystem::remove_all(Store::logURL().parent_path());
    testing::internal::CaptureStdout();
    log("no folder");
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    logQueue().sync([] {});
    // The captured output still ends in its newline, which message keeps.
    EXPECT_EQ(message(printed), "no folder\n");
    EXPECT_FALSE(std::filesystem::exists(Store::logURL().parent_path()));
}

TEST_F(LogTest, TheLineIsStampedAtTheCallAndTheCallerDoesNotWaitForTheFile) {
    // Hold the queue, so the file cannot be written until a later second.
    std::promise<void> release;
    // This task blocks the queue until release is set, so the file write can only happen after the
    // later second begins.
    logQueue().async([held = release.get_future().share()] { held.wait(); });

    testing::internal::CaptureStdout();
    const sys_seconds before = floor<seconds>(system_clock::now());
    // Calling log from another thread lets a 30-second timeout catch a log that waits for its
    // queue.
    std::future<void> call = std::async(std::launch::async, [] { log("held"); });
    const bool returned = call.wait_for(seconds(30)) == std::future_status::ready;
    const sys_seconds after = floor<seconds>(system_clock::now());
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    while (floor<seconds>(system_clock::now()) == after) std::this_thread::sleep_for(milliseconds(20));
    release.set_value();
    ASSERT_TRUE(returned) << "log waited for its queue";
    logQueue().sync([] {});

    const std::string written = read(Store::logURL());
    EXPECT_EQ(written, printed) << "the file gets the line exactly as printed";
    // The call may straddle a second boundary, so the stamp from either bound is accepted.
    const std::string stamp = logLine(before, "held"), lastStamp = logLine(after, "held");
    EXPECT_TRUE(written == stamp || written == lastStamp) << written;
}

TEST_F(LogTest, LinesFromManyThreadsStayWholeAndInTheirHandOverOrder) {
    constexpr int threads = 6, linesEach = 200;
    std::mutex handOver;
    int next = 0;
    std::vector<std::thread> callers;
    // The lock makes the counter order match hand-over order. The 100 x's make lines long enough
    // that bytes from two lines mixing in the file would show.
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < linesEach; ++i) {
                // The lock fixes the order of hand-over, so the file's order is known.
                const std::lock_guard lock(handOver);
                log("line " + std::to_string(next++) + " " + std::string(100, 'x'));
            }
        });
    testing::internal::CaptureStdout();
    for (std::thread& caller : callers) caller.join();
    // Captured output is thrown away, only to keep the console quiet.
    testing::internal::GetCapturedStdout();
    logQueue().sync([] {});

    const std::vector<std::string> written = lines(read(Store::logURL()));
    ASSERT_EQ(written.size(), std::size_t(threads * linesEach));
    for (std::size_t i = 0; i < written.size(); ++i)
        ASSERT_EQ(message(written[i]), "line " + std::to_string(i) + " " + std::string(100, 'x'));
}

TEST_F(LogTest, RacingThreadsKeepTheirOwnOrder) {
    constexpr int threads = 6, linesEach = 200;
    std::vector<std::thread> callers;
    testing::internal::CaptureStdout();
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([t] {
            for (int i = 0; i < linesEach; ++i) log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (std::thread& caller : callers) caller.join();
    const std::vector<std::string> printed = lines(testing::internal::GetCapturedStdout());
    logQueue().sync([] {});

    std::vector<int> nextOf(threads, 0);
    const std::vector<std::string> written = lines(read(Store::logURL()));
    ASSERT_EQ(written.size(), std::size_t(threads * linesEach));
    // Without a lock, only each thread's own order is fixed. Each thread's line numbers must rise
    // from 0 by one, and each line must equal its parsed form, so a line with foreign bytes mixed
    // in fails.
    for (const std::string& line : written) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(message(line).c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ASSERT_EQ(i, nextOf[t]++) << line;
        ASSERT_EQ(message(line), "thread " + std::to_string(t) + " line " + std::to_string(i)) << "whole: " << line;
    }
    EXPECT_EQ(printed.size(), written.size()) << "standard output got whole lines too";
}

// Threads that are kept alive on purpose (a check waiting for its camera, a
// request being answered) may still log while the process exits: that must
// neither crash the exit nor lose what was logged before it.
[[noreturn]] void exitWhileOthersLog(const std::filesystem::path& home) {
    // An exit that hangs ends the child as a failure rather than holding the test.
    ::alarm(30);
    // Discards the child's standard output, and if that is impossible, ends with code 3 instead of
    // 0.
    if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(3);
    // Registered before the log's first use, so it runs after whatever the
    // log tears down at exit: the rest of a real exit takes a while too.
    std::atexit([] { std::this_thread::sleep_for(milliseconds(50)); });
    // Points the store at the given home, so the log lands in the file the parent reads.
    Store::useHome(home);
    // Faster than the queue can write, as a burst of frames logging can be.
    for (int t = 0; t < 4; ++t)
        std::thread([t] {
            // Each thread logs without end, so it is still calling log while exit runs.
            for (long i = 0;; ++i) log("thread " + std::to_string(t) + " line " + std::to_string(i));
        }).detach();
    // A short pause lets the threads start flooding the queue before the last line.
    std::this_thread::sleep_for(milliseconds(5));
    log("quitting");
    // std::exit rather than _Exit, so the atexit handlers and static teardown run while the
    // detached threads keep logging.
    std::exit(0);
}

TEST(LogAtExit, ThreadsLoggingWhileTheProcessExitsNeitherCrashItNorLoseEarlierLines) {
    // A child of its own per exit: a forked copy would lack the queue's thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test afresh, so the parent tells it where to log.
    constexpr const char* place = "VEYRA_LOG_EXIT_HOME";
    // In the parent the variable is unset, so it makes the home and sets the variable. The
    // death-test child inherits the variable and reuses the same folder.
    const char* const given = std::getenv(place);
    std::filesystem::path home = given ? given : "";
    if (!given) {
        std::string name = (std::filesystem::temp_directory_path() / "veyra-log-exit-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        home = name;
        // The log's folder under that home, matching the file path below.
        std::filesystem::create_directories(home / ".local/state/veyra");
        ::setenv(place, home.c_str(), 1);
    }
    const std::filesystem::path file = home / ".local/state/veyra/Veyra.log";
    // The exit is repeated three times, each time with the file removed first so that every round
    // starts from nothing.
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(file);
        EXPECT_EXIT(exitWhileOthersLog(home), ::testing::ExitedWithCode(0), "") << "round " << round;
        std::ifstream in(file, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), {});
        // quitting was logged before exit began, so it must be in the file.
        EXPECT_NE(written.find("Z quitting\n"), std::string::npos) << "round " << round;
    }
    ::unsetenv(place);
    std::filesystem::remove_all(home);
}

}  // namespace
