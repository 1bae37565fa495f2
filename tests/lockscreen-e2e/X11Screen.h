#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

// What the tests look at on the X display, kept apart from the tests
// themselves: Xlib's macros clash with GoogleTest's names.
namespace X11Screen {

// A mapped top-level window whose class or instance name is `name`.
bool showsWindowOfClass(const std::string& display, const std::string& name);
// The whole screen as it is now, as a PNG file; false when it cannot be
// taken or written.
bool screenshot(const std::string& display, const std::filesystem::path& file);

// A window that fills the screen and holds the keyboard focus, the way the
// user's desktop sits behind a locker: it counts every key that reaches it.
// `onMappingChange` runs (on the recorder's thread) at each change of the
// keyboard map: a program that types characters through borrowed keycodes
// changes it before each of them.
class KeyRecorder {
public:
    KeyRecorder(const std::string& display, std::function<void()> onMappingChange = {});
    ~KeyRecorder();
    KeyRecorder(const KeyRecorder&) = delete;
    KeyRecorder& operator=(const KeyRecorder&) = delete;

    bool ready() const { return ready_; }
    int keysReceived() const { return keys_; }
    int mappingChanges() const { return changes_; }

private:
    void run(std::string display);

    std::function<void()> onMappingChange_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<int> keys_{0}, changes_{0};
    std::thread thread_;
};

}  // namespace X11Screen
