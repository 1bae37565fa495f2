// The restart helper's client against a listener of the test's own, and the
// face-check marker's rules on files the test writes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/restart/RestartUnlock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This is the same temporary-folder holder as in the setup tests, with its own name prefix.
class Folder {
public:
    Folder() {
        std::string name = (fs::temp_directory_path() / "veyra-restart-XXXXXX").string();
        if (::mkdtemp(name.data())) path = name;
    }
    ~Folder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
    fs::path path;
};

// A stand-in helper: accepts one connection, reads the request to its end,
// and answers with `answer` (or keeps silent while the test waits).
class Listener {
public:
    Listener(const fs::path& path, std::function<void(int client, std::string request)> serve) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path. The tests' socket paths are short paths under
        // the temporary folder.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // If bind or listen fails, no thread starts, and the send under test then finds no one
        // listening.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) return;
        thread_ = std::thread([this, serve = std::move(serve)] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[256];
            // The loop reads until read returns 0, meaning the client shut its sending side, or
            // until an error. ended_ records which of the two happened. serve runs only after this
            // loop ends.
            ssize_t n = 0;
            while ((n = ::read(client, buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<std::size_t>(n));
            {
                // request_ and ended_ are set under the lock, because the test thread reads them
                // through request() and sawEnd().
                std::lock_guard guard(mutex_);
                request_ = request;
                ended_ = n == 0;
            }
            serve(client, request);
            ::close(client);
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // joinable is false when bind or listen failed and no thread was started.
        if (thread_.joinable()) thread_.join();
    }
    std::string request() {
        std::lock_guard guard(mutex_);
        return request_;
    }
    bool sawEnd() {
        std::lock_guard guard(mutex_);
        return ended_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
    bool ended_ = false;
};

// The result of write is discarded, so a short or failed write just leaves the client with less
// answer to read.
void answer(int client, const std::string& text) { (void)!::write(client, text.data(), text.size()); }

TEST(RestartUnlockSend, TheHelpersAnswerDecides) {
    struct Case {
        const char* answer;
        bool ok;
    };
    // The answer counts as success when it begins with "OK": without a line feed or with more text
    // after it, it still passes. Lower case, a leading blank, FAIL or an empty answer give false.
    const std::vector<Case> cases = {
        {"OK\n", true},  {"OK", true}, {"OKAY, done\n", true}, {"FAIL\n", false},
        {"ok\n", false}, {"", false},  {" OK\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Folder folder;
        const fs::path socket = folder.path / "restart.sock";
        Listener helper(socket, [&](int client, const std::string&) { answer(client, c.answer); });
        // The listener reads until the client shuts its sending side, so send must do that before
        // waiting for the answer.
        EXPECT_EQ(RestartUnlock::send("shutdown\n", socket), c.ok);
        EXPECT_EQ(helper.request(), "shutdown\n");
        EXPECT_TRUE(helper.sawEnd()) << "the request ends by closing the sending side";
    }
}

TEST(RestartUnlockSend, NoHelperMeansFalseAtOnce) {
    Folder folder;
    const auto started = std::chrono::steady_clock::now();
    // A missing socket and a plain file both fail at connect, so the whole block stays well under
    // the 5 s bound.
    EXPECT_FALSE(RestartUnlock::send("disarm\n", folder.path / "nobody.sock"));
    EXPECT_FALSE(RestartUnlock::connectToHelper(folder.path / "nobody.sock"));
    // A plain file is no helper either.
    std::ofstream(folder.path / "file") << "x";
    EXPECT_FALSE(RestartUnlock::send("disarm\n", folder.path / "file"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "nothing to wait for";
    // Longer than an address holds.
    EXPECT_FALSE(RestartUnlock::connectToHelper("/tmp/" + std::string(120, 'x')));
}

TEST(RestartUnlockSend, OnlyTheFirstSixteenBytesOfAnAnswerAreRead) {
    Folder folder;
    const fs::path socket = folder.path / "restart.sock";
    std::atomic<bool> wroteAll{false};
    Listener helper(socket, [&](int client, const std::string&) {
        // The answer is exactly 16 bytes: "OK" and 14 dots. The helper then holds the connection
        // open for 3 s.
        answer(client, "OK" + std::string(14, '.'));
        // The client has what it reads; it must not wait for more.
        std::this_thread::sleep_for(3s);
        wroteAll = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(RestartUnlock::send("shutdown\n", socket));
    // Returning in under 2 s shows that send stopped after 16 bytes instead of waiting for the
    // stream to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RestartUnlockSend, AHelperThatNeverAnswersGivesFalseAfterTheTimeOut) {
    Folder folder;
    const fs::path socket = folder.path / "restart.sock";
    std::atomic<bool> done{false};
    // serve blocks until done is set, so the client sees an open connection that never answers.
    Listener helper(socket, [&](int, const std::string&) {
        while (!done) std::this_thread::sleep_for(50ms);
    });
    EXPECT_FALSE(RestartUnlock::send("shutdown\n", socket));
    // done is set after send returns, which lets the listener thread finish so the destructor's
    // join can complete.
    done = true;
}

TEST(RestartUnlockMarker, OnlyOneNumberIsAUser) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> user;
    };
    // The text must be one decimal number in uint32 range, with at most one leading plus and
    // optional whitespace around it. 4294967295 is the largest value that fits, and 4294967296
    // overflows to none. Hex, a sign alone, a minus sign and inner spaces give none.
    const std::vector<Case> cases = {
        {"501\n", 501u},
        {"+501", 501u},
        {" \t501 \r\n", 501u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", {}},
        {"501 x", {}},
        {"-1", {}},
        {"", {}},
        {"\n", {}},
        {"0x1F5", {}},
        {"+", {}},
        {"++501", {}},
        {"5 01", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RestartUnlock::markerUser(c.text), c.user);
    }
}

TEST(RestartUnlockMarker, OnlyAPlainFileOfRootNamingThisUserCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "markers owned by root and by others need root to write";
    Folder folder;
    const fs::path marker = folder.path / "face-check";
    // The file is chowned to the given owner with group 0. The ASSERT inside the lambda returns
    // only from the lambda.
    const auto write = [&](const fs::path& file, const std::string& text, uid_t owner) {
        std::ofstream(file) << text;
        ASSERT_EQ(::chown(file.c_str(), owner, 0), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool pending;
    };
    // Pending needs all of these: a regular file, not a link, owned by root, whose text parses to
    // 501. The 203-byte file fails even though its text is 501 followed by blanks.
    const std::vector<Case> cases = {
        {"root's marker naming the user", [&] { write(marker, "501\n", 0); }, true},
        {"the same marker owned by the user", [&] { write(marker, "501\n", 501); }, false},
        {"a marker naming another user", [&] { write(marker, "502\n", 0); }, false},
        {"a number and more", [&] { write(marker, "501 x\n", 0); }, false},
        {"no marker", [] {}, false},
        {"a link to root's marker",
         [&] {
             write(folder.path / "real", "501\n", 0);
             fs::create_symlink(folder.path / "real", marker);
         },
         false},
        {"a folder", [&] { fs::create_directory(marker); }, false},
        {"a long file that starts with the number", [&] { write(marker, "501" + std::string(200, ' '), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        // Clearing the marker and the link target first keeps each case from seeing the previous
        // case's files.
        fs::remove_all(marker, error);
        fs::remove(folder.path / "real", error);
        c.arrange();
        EXPECT_EQ(RestartUnlock::faceCheckPending(marker, 501), c.pending);
    }
}

}  // namespace
