#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/Clock.h"
#include "app/core/Dispatch.h"
#include "app/face/Verifier.h"
#include "app/lockscreen/Indicator.h"
#include "app/lockscreen/LockScreenDesktop.h"
#include "app/store/Faces.h"
#include "app/store/Password.h"

// Watches the session's lock screen; while it is up, runs face checks and,
// when one passes, types the saved login password into it and makes sure the
// session really unlocked. Pauses itself when the lock screen refuses the
// password, and keeps the display on for the face check owed after an
// unlocked restart.
class LockScreenUnlocker : public std::enable_shared_from_this<LockScreenUnlocker> {
public:
    // Everything the unlocker works with; the application's comes from
    // `make(verifier)`, tests give fakes.
    struct Environment {
        std::shared_ptr<LockScreenDesktop> desktop;
        std::shared_ptr<Indicator> indicator;
        std::function<std::optional<Embedding>(double seconds, Verifier::Cancel, Verifier::EventHandler)> check;
        std::function<std::optional<Embedding>()> takeRecentView;
        std::function<void(const Embedding&)> learn;
        std::function<void(const Embedding&)> confirm;
        std::function<Faces()> loadFaces;
        std::function<Store::PasswordRead()> readPassword;
        std::function<bool()> lockScreenEnabled;
        std::function<bool()> passwordRejected;
        std::function<void()> rejectPassword;
        std::function<CameraAuthorization()> cameraStatus;
        std::function<bool()> faceCheckPending;
        // One request to the restart helper; blocks.
        std::function<bool(const std::string&)> sendToHelper;
        // Posts an in-process notification (delivered on the main queue).
        std::function<void(const std::string& name, std::any object)> post;
        const Clock* clock = &systemClock();
        std::function<void(double seconds)> sleep;
    };

    // The application's unlocker: checks through `verifier` (which must
    // outlive it), this platform's desktop and the lock-screen badge.
    static std::shared_ptr<LockScreenUnlocker> make(Verifier& verifier, std::shared_ptr<Indicator> indicator);
    static std::shared_ptr<LockScreenUnlocker> make(Environment environment);
    ~LockScreenUnlocker();
    LockScreenUnlocker(const LockScreenUnlocker&) = delete;
    LockScreenUnlocker& operator=(const LockScreenUnlocker&) = delete;

    // True while the session's lock screen is up. A session the system
    // cannot report on counts as unlocked. Any thread.
    static bool isLocked();

    // Begins watching. Main queue, once.
    void start();
    // Reads the lock flag and acts on a change. Main queue.
    void checkLock();

    // How long the lock flag may go unseen.
    static constexpr std::chrono::milliseconds pollInterval{250};
    static constexpr double checkSeconds = 60.0;
    static constexpr const char* assertionName = "Veyra face check after a restart";

    // A password cut into user-perceived characters: a character with the
    // marks that combine with it, joined sequences and variation selectors
    // stay together. Bytes that are not UTF-8 each count as one.
    static std::vector<std::string> characters(std::string_view password);

private:
    explicit LockScreenUnlocker(Environment environment);

    struct Run;
    void schedule();
    void unlocked();
    void run(long generation);
    bool type(const std::string& password);
    bool locked() const;
    bool current(long generation);
    void keepDisplayOnForRestart(Run& run);
    bool displayIdle(Run& run);
    void releaseDisplay(Run& run);

    Environment env_;
    DispatchQueue queue_{"veyra.lockscreen"};
    std::mutex lock_;
    long generation_ = 0;
    bool running_ = false;
    // Main queue only.
    bool wasLocked_ = false;
    bool started_ = false;
};
