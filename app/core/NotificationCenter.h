#pragma once

#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The application's own notifications, for components that hold no
// reference to the windows but need one opened, or need to hear that
// something happened elsewhere in the process.
namespace Notifications {
inline constexpr const char* veyraNeedsSetup = "VeyraNeedsSetup";
inline constexpr const char* veyraShowSettings = "VeyraShowSettings";
inline constexpr const char* veyraShowRestartHelp = "VeyraShowRestartHelp";
// The object is the seconds the unlock took, as a double.
inline constexpr const char* veyraUnlockedByFace = "VeyraUnlockedByFace";
inline constexpr const char* veyraSudoReached = "VeyraSudoReached";
}  // namespace Notifications

// Observers by name. Posting works from any thread; observers are always
// called on the main queue, in the order they registered.
class NotificationCenter {
public:
    using Observer = std::function<void(const std::any& object)>;

    static NotificationCenter& shared();

    // A token for remove.
    int observe(const std::string& name, Observer observer);
    void remove(int token);
    void post(const std::string& name, std::any object = {});

private:
    struct Entry {
        int token;
        std::string name;
        Observer observer;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    int nextToken_ = 1;
};
