// The bug report as a person meets it: the log's tail read back from the X
// clipboard with xclip, and the address the browser was given, taken from a
// stand-in browser on PATH and decoded.

#include "app/ui/BugReport.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QUrl>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/ui/UiTest.h"

namespace fs = std::filesystem;

namespace {

// A nullopt clipboard means the tail copies nothing at all.
struct TailCase {
    const char* name;
    std::string log;
    std::optional<std::string> clipboard;
};

std::string numbered(int from, int to, int blankEvery = 0) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += "2026-12-12T10:00:00Z line " + std::to_string(i) + "\n";
        if (blankEvery && i % blankEvery == 0) text += "\n\n";
    }
    return text;
}

TEST(BugReportTail, KeepsTheLastHundredNonEmptyLines) {
    std::string last100 = numbered(4901, 5000);
    // The tail joins its lines with line feeds and has none after the last, so the expected text
    // drops the final one.
    last100.pop_back();
    const std::vector<TailCase> cases = {
        {"a long log gives exactly its last 100 lines", numbered(1, 5000), last100},
        {"blank lines neither count nor show", numbered(1, 5000, 7), last100},
        {"fewer than 100 lines are all kept", "a\n\nb\nc\n", "a\nb\nc"},
        {"a last line without a line feed counts", numbered(1, 4999) + "2026-12-12T10:00:00Z line 5000",
         numbered(4901, 5000).substr(0, last100.size())},
        {"exactly 100 lines", numbered(1, 100),
         [] {
             // All 100 lines, again without the final line feed.
             std::string t = numbered(1, 100);
             t.pop_back();
             return t;
         }()},
        {"an empty log copies nothing", "", std::nullopt},
        {"only blank lines copy nothing", "\n\n\n", std::nullopt},
    };
    for (const TailCase& c : cases) EXPECT_EQ(BugReport::tail(c.log), c.clipboard) << c.name;
}

// The query of an address, each value decoded, in the order given.
std::vector<std::pair<std::string, std::string>> query(const std::string& address) {
    // Splits after the first '?' and on each '&', decoding values but not keys. A part with no '='
    // gets find's npos, so the key is the whole part and, since npos + 1 wraps to 0, the value is
    // the whole part too.
    std::vector<std::pair<std::string, std::string>> items;
    const auto mark = address.find('?');
    if (mark == std::string::npos) return items;
    std::istringstream parts(address.substr(mark + 1));
    std::string part;
    while (std::getline(parts, part, '&')) {
        const auto equals = part.find('=');
        items.emplace_back(part.substr(0, equals),
                           QUrl::fromPercentEncoding(QByteArray::fromStdString(part.substr(equals + 1))).toStdString());
    }
    return items;
}

class BugReportTest : public ::testing::Test {
protected:
    // Skips without a desktop or xclip. The folder is named by process id.
    void SetUp() override {
        REQUIRE_DESKTOP();
        REQUIRE_PROGRAM("/usr/bin/xclip");
        folder = fs::temp_directory_path() / ("veyra-bug-report-" + std::to_string(::getpid()));
        fs::create_directories(folder / "bin");
        // The desktop's browser, as Qt finds it: xdg-open on PATH.
        const fs::path browser = folder / "bin" / "xdg-open";
        // The fake browser writes its first argument to a .part file, then renames it. opened()
        // waits only for the final name to exist, so it never reads a half-written address.
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$VEYRA_TEST_BROWSER_OUT.part\"\n"
                                  "mv \"$VEYRA_TEST_BROWSER_OUT.part\" \"$VEYRA_TEST_BROWSER_OUT\"\n";
        fs::permissions(browser, fs::perms::owner_all);
        // Prepended so this xdg-open is found before the system's one.
        const std::string path = (folder / "bin").string() + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("VEYRA_TEST_BROWSER_OUT", (folder / "opened").c_str(), 1);
        env = BugReport::environment("1.4.2");
        // The log is moved into the temp folder, so each test controls its content.
        env.logFile = folder / "Veyra.log";
    }
    void TearDown() override {
        // folder is still empty when SetUp skipped before setting it.
        if (!folder.empty()) fs::remove_all(folder);
    }

    // The address the browser was started with, once it has been.
    std::string opened() {
        const fs::path file = folder / "opened";
        (void)QTest::qWaitFor([&] { return fs::exists(file); }, 10000);
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Read through xclip, a separate process, so the clipboard is checked as other programs on the
    // display see it.
    std::string clipboard() { return UiTest::output("xclip", {"-o", "-selection", "clipboard"}); }

    fs::path folder;
    BugReport::Environment env;
};

TEST_F(BugReportTest, PutsTheLogTailOnTheClipboardAndOpensTheComposePage) {
    // Blank lines every 13 lines must not change which 100 lines are copied.
    std::ofstream(env.logFile) << numbered(1, 5000, 13);
    BugReport::open(env);

    std::string expected = numbered(4901, 5000);
    expected.pop_back();
    EXPECT_EQ(clipboard(), expected);

    const std::string address = opened();
    // rfind at position 0 is a prefix check.
    EXPECT_EQ(address.rfind(std::string(BugReport::mailHost) + "/mail/?", 0), 0u) << address;
    const std::vector<std::pair<std::string, std::string>> items = query(address);
    ASSERT_EQ(items.size(), 4u) << address;
    EXPECT_EQ(items[0], std::make_pair(std::string("view"), std::string("cm")));
    EXPECT_EQ(items[1], std::make_pair(std::string("to"), std::string(BugReport::supportMailbox)));
    EXPECT_EQ(items[2], std::make_pair(std::string("su"), std::string("Veyra bug")));
    EXPECT_EQ(items[3].first, "body");
    EXPECT_EQ(items[3].second,
              "What happened:\n\n\nWhat you expected:\n\n\nSteps to make it happen again:\n\n\nVeyra version: 1.4.2"
              "\nLinux: " +
                  env.systemVersion + "\nComputer model: " + env.model +
                  "\n\nThe app copied its recent log to your clipboard. Paste it below:\n\n");
}

TEST_F(BugReportTest, WithoutALogLeavesTheClipboardAndSaysNothingOfIt) {
    // No log file, and a log holding only blank lines: both make the tail copy nothing.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "an empty log file" : "no log file");
        if (present) std::ofstream(env.logFile) << "\n\n";
        // Cleared so opened() waits for this round's browser, not the last one.
        fs::remove(folder / "opened");
        // Seeded so the check below proves open leaves existing clipboard text untouched.
        QGuiApplication::clipboard()->setText("the user's own text");
        BugReport::open(env);

        const std::vector<std::pair<std::string, std::string>> items = query(opened());
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[3].second.find("clipboard"), std::string::npos) << items[3].second;
        // The body ends right at the model, so the paste paragraph is left out.
        EXPECT_EQ(items[3].second.substr(items[3].second.size() - env.model.size()), env.model);
        EXPECT_EQ(clipboard(), "the user's own text");
    }
}

TEST(BugReportBody, CarriesTheMachineAndEscapesEveryReservedCharacter) {
    BugReport::Environment env;
    env.version = "2.0";
    env.systemVersion = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64";
    // '&', '+', '#' and '?' in the model; if left unescaped, an '&' would split the body into
    // extra query items.
    env.model = "Lenovo ThinkPad X1 & Co + #1?";
    const std::string address = BugReport::composeAddress(BugReport::body(env, false));
    const auto items = query(address);
    ASSERT_EQ(items.size(), 4u) << "an & or # in the body would end its value early: " << address;
    EXPECT_NE(items[3].second.find("\nLinux: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64\n"),
              std::string::npos);
    EXPECT_NE(items[3].second.find("\nComputer model: Lenovo ThinkPad X1 & Co + #1?"), std::string::npos);
    EXPECT_EQ(address.find(' '), std::string::npos);
    // Spaces and '+' must both appear percent-encoded in the address.
    EXPECT_EQ(address.find('+'), std::string::npos) << "web mail reads + as a space";
}

}  // namespace
