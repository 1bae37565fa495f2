#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/lockscreen/XcbDisplay.h"

// Keys injected into an X display with XTest. A character is typed as its
// own keysym on a spare keycode (one the keyboard map leaves empty), so
// neither the layout nor the modifiers held decide what the receiving
// program reads. Programs read a changed map lazily, when they handle the
// key, so each character gets the next spare keycode in turn and the
// borrowed keycodes are emptied again only once typing has paused.
class XTestKeyboard {
public:
    explicit XTestKeyboard(std::optional<std::string> display = std::nullopt);
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool canType();
    bool pressShift();
    bool pressReturn();
    // Every code point of `character` in turn; false when the display is gone
    // or something is not a code point.
    bool typeCharacter(std::string_view character);
    // Asked, with the server held for this keyboard's connection alone,
    // whether the keys still reach the program they are meant for.
    using StillTheirs = std::function<bool(xcb_connection_t*, const xcb_screen_t*)>;
    // The same, but each key goes out only while `stillTheirs` says yes,
    // asked right before it with the server held: nothing else can move the
    // focus, take the keyboard or close a window between the answer and the
    // key. False, with nothing sent, once it says no.
    bool typeCharacter(std::string_view character, const StillTheirs& stillTheirs);
    // Empties the borrowed keycodes now rather than after the pause.
    void restoreMap();

    // The code points of UTF-8 text; nothing for text that is not UTF-8.
    static std::optional<std::vector<char32_t>> codePoints(std::string_view utf8);
    // The keysym that stands for a code point: Latin-1 keysyms are the code
    // points themselves, the rest Unicode keysyms (0x01000000 + code point).
    static std::optional<std::uint32_t> keysym(char32_t codePoint);

private:
    struct Map;
    void readWholeMap(Map& map);
    bool ready();
    bool tap(std::uint8_t keycode);
    std::optional<std::uint8_t> keycodeFor(std::uint32_t keysym);
    bool typeKeysym(std::uint32_t keysym);

    void restoreLoop();
    void restoreBorrowed();

    std::mutex mutex_;
    XcbDisplay display_;
    unsigned setupFor_ = 0;
    bool xtest_ = false;
    // The empty keycodes, highest first, as they were before any was borrowed.
    std::vector<std::uint8_t> spares_;
    std::vector<std::uint8_t> borrowed_;
    unsigned borrowedOn_ = 0;  // the connection they were borrowed on
    std::size_t nextSpare_ = 0;
    std::chrono::steady_clock::time_point restoreAt_{};
    bool stopping_ = false;
    std::condition_variable restore_;
    std::thread restorer_;
};
