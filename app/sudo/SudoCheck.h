#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/Clock.h"
#include "app/sudo/SystemLog.h"

// Tells, while the user runs sudo once, whether sudo reached Veyra. The
// agent socket announces every root "verify" request (VeyraSudoReached); the
// system log shows sudo loading the module. A load that is not followed by a
// request within 3 seconds means the system kept sudo from using Veyra in
// the terminal application in front.
//
// Lives on the main thread: create, start, stop and destroy it there.
class SudoCheck {
public:
    struct Blocked {
        std::string app;
        bool operator==(const Blocked&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Works {
        bool operator==(const Works&) const = default;
    };
    using Result = std::variant<Blocked, Waiting, Works>;

    struct FrontApplication {
        std::string name;  // empty when it has none
        bool isVeyra = false;
    };

    // What the check needs from the rest of the application. The first two
    // are the application's to give; the others have working defaults.
    struct Hooks {
        // Observes the notification "VeyraSudoReached": `reached` is to be
        // called on the main queue each time it is posted. Returns what ends
        // the observation.
        std::function<std::function<void()>(std::function<void()> reached)> observeSudoReached;
        // The application in front; nothing when there is none.
        std::function<std::optional<FrontApplication>()> frontApplication;

        std::function<std::unique_ptr<SystemLogStream>()> openSystemLog = systemLogStream;
        const Clock* clock = &systemClock();
        std::function<void(std::chrono::milliseconds, std::function<void()>)> afterOnMain;
        std::function<void(std::function<void()>)> onMain;
        std::function<void(const std::string&)> log;
        // Called on the main queue whenever `result` changes.
        std::function<void()> changed;
    };

    explicit SudoCheck(Hooks hooks);
    ~SudoCheck();
    SudoCheck(const SudoCheck&) = delete;
    SudoCheck& operator=(const SudoCheck&) = delete;

    // Waits afresh: observes the notification and starts the log reader.
    // Does nothing while a reader runs.
    void start();
    void stop();

    const Result& result() const { return result_; }
    // The sentence to show for the result.
    std::string text() const { return text(result_); }
    static std::string text(const Result& result);

private:
    void sudoLoaded();
    void reached();
    void setResult(Result result);

    Hooks hooks_;
    Result result_ = Waiting{};
    std::unique_ptr<SystemLogStream> stream_;
    std::function<void()> observer_;
    double reachedAt_ = Clock::distantPast;
    // Work handed to the main queue holds this weakly, so that it does
    // nothing once the check is gone.
    std::shared_ptr<SudoCheck*> alive_;
};
