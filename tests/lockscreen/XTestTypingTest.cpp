// Typing into an X display with XTest, read back by a real X client that
// grabs the keyboard the way a locker does and turns each key press into
// text with Xlib: what arrives must be exactly the characters typed,
// whatever the keyboard layout, and the keyboard map must be as before.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/lockscreen/LinuxLockScreenDesktop.h"
#include "platform/linux/lockscreen/XTestKeyboard.h"
#include "tests/lockscreen/TestDisplay.h"

namespace {

using namespace std::chrono_literals;

// The key reader on the display, and its lines as they come.
class KeyReader {
public:
    KeyReader(const std::string& display, int busyMs) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        TestProcess::Launch launch;
        launch.arguments = {VEYRA_KEY_READER, display, std::to_string(busyMs)};
        launch.output = out[1];
        launch.dieWithTest = true;
        pid_ = TestProcess::launch(launch);
        ::close(out[1]);
        out_ = out[0];
        first_ = line(10s).value_or("nothing");
        ready_ = first_ == "ready";
    }
    ~KeyReader() {
        TestProcess::end(pid_);
        if (out_ >= 0) ::close(out_);
    }
    bool ready() const { return ready_; }
    // "ready", or why not.
    const std::string& first() const { return first_; }

    // The next line, or nothing after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
    std::string first_;
    std::string buffer_;
};

std::string hex(std::string_view text) {
    std::string out;
    char byte[3];
    for (const char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(c));
        out += byte;
    }
    return out;
}

// The whole core keyboard map, to compare before and after.
std::vector<xcb_keysym_t> keyboardMap(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    std::vector<xcb_keysym_t> map;
    if (!xcb_connection_has_error(connection)) {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
        if (reply) {
            const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
            map.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
        }
        std::free(reply);
    }
    xcb_disconnect(connection);
    return map;
}

// What a password is split into before typing: user-perceived characters,
// here written out by hand.
struct Password {
    const char* name;
    std::vector<std::string> characters;
    std::vector<std::string> read;  // the reader's text of each key press
    int readerBusyMs;               // the reader's pause per key, like a locker that is drawing
};

const std::vector<std::string> kMixed = {"P", "ä", "s", "s", "w", "ö", "r", "d", "-", "€", "1"};

const Password kPasswords[] = {
    {"LatinOneAndEuro", kMixed, kMixed, 0},
    // A lone capital letter on a key gets a case pair unless every column
    // holds it; the Latin-1 edge and the first keysym past it.
    {"CapitalsAndEdges", {"Ä", "Z", "ÿ", "Ā", "~", " "}, {"Ä", "Z", "ÿ", "Ā", "~", " "}, 0},
    // Beyond the Basic Multilingual Plane, and one character made of two
    // code points (e and a combining acute accent), one key press each.
    {"AstralAndCombining", {"𝄞", "e\u0301", "中"}, {"𝄞", "e", "\u0301", "中"}, 0},
    // A reader that handles each key a little after it arrived still reads
    // the character that was typed, not the map as it is by then (emptied
    // after each key, it would read nothing).
    {"BusyReader", kMixed, kMixed, 5},
};

void PrintTo(const Password& password, std::ostream* out) { *out << password.name; }

class XTestTyping : public ::testing::TestWithParam<Password> {};

TEST_P(XTestTyping, TheReaderGetsEachCharacterAndTheMapIsPutBack) {
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    TestDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const std::vector<xcb_keysym_t> before = keyboardMap(display.name());
    KeyReader reader(display.name(), GetParam().readerBusyMs);
    ASSERT_TRUE(reader.ready()) << reader.first();

    LinuxLockScreenDesktop desktop({"unix:path=/nonexistent/system", "unix:path=/nonexistent/session", display.name()});
    ASSERT_TRUE(desktop.canType());
    desktop.pressShift();
    EXPECT_EQ(reader.line(), "<Shift_L>");
    // The unlocker lets the lock screen wake for at least five 50 ms polls;
    // a locker reads its keyboard map on its first key.
    std::this_thread::sleep_for(250ms);
    for (const std::string& character : GetParam().characters) {
        desktop.typeCharacter(character);
        std::this_thread::sleep_for(10ms);  // the unlocker's pause per character
    }
    desktop.pressReturn();
    for (const std::string& text : GetParam().read) EXPECT_EQ(reader.line(), hex(text)) << "reading " << text;
    EXPECT_EQ(reader.line(), "<Return>");

    // The borrowed keys go back to empty once typing has paused.
    std::vector<xcb_keysym_t> after;
    for (int i = 0; i < 40 && after != before; ++i) {
        std::this_thread::sleep_for(100ms);
        after = keyboardMap(display.name());
    }
    EXPECT_EQ(after, before) << "the keyboard map was not put back";
}

INSTANTIATE_TEST_SUITE_P(Passwords, XTestTyping, ::testing::ValuesIn(kPasswords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XTestTypingText, CodePointsAndKeysyms) {
    struct Case {
        const char* name;
        std::string utf8;
        std::optional<std::vector<char32_t>> points;
    };
    const Case cases[] = {
        {"ascii", "a", std::vector<char32_t>{U'a'}},
        {"two bytes", "ä", std::vector<char32_t>{0xE4}},
        {"three bytes", "€", std::vector<char32_t>{0x20AC}},
        {"four bytes", "𝄞", std::vector<char32_t>{0x1D11E}},
        {"combining pair", "e\u0301", std::vector<char32_t>{U'e', 0x301}},
        {"cut short", std::string("\xE2\x82"), std::nullopt},
        {"stray continuation", std::string("\x80"), std::nullopt},
        {"overlong slash", std::string("\xC0\xAF"), std::nullopt},
        {"surrogate", std::string("\xED\xA0\x80"), std::nullopt},
        {"past unicode", std::string("\xF4\x90\x80\x80"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(XTestKeyboard::codePoints(c.utf8), c.points) << c.name;

    struct Sym {
        char32_t point;
        std::optional<std::uint32_t> keysym;
    };
    const Sym syms[] = {
        {U' ', 0x20},         {U'~', 0x7E},          {0xA0, 0xA0},          {0xFF, 0xFF},         {0x100, 0x1000100u},
        {0x20AC, 0x10020ACu}, {0x1D11E, 0x101D11Eu}, {U'\t', std::nullopt}, {0x7F, std::nullopt}, {0x9F, std::nullopt},
    };
    for (const Sym& s : syms)
        EXPECT_EQ(XTestKeyboard::keysym(s.point), s.keysym) << std::hex << static_cast<std::uint32_t>(s.point);
}

TEST(XTestTypingText, TextThatIsNotACharacterTypesNothing) {
    REQUIRE_PROGRAM("/usr/bin/Xvfb");
    TestDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    KeyReader reader(display.name(), 0);
    ASSERT_TRUE(reader.ready()) << reader.first();
    XTestKeyboard keyboard(display.name());
    for (const std::string& text : {std::string("\xE2\x82"), std::string("\t"), std::string()})
        EXPECT_FALSE(keyboard.typeCharacter(text)) << hex(text);
    EXPECT_TRUE(keyboard.typeCharacter("x"));
    EXPECT_EQ(reader.line(), hex("x")) << "nothing before the x arrived";
}

}  // namespace
