#pragma once

#include <functional>
#include <memory>

// What restart arming hears from the session and the power manager: the
// screen locking and unlocking, the session going to the background or
// coming back, sleep and wake, and a power-off that begins or is called
// off. Implemented by the platform; tests give fakes.
class SessionEvents {
public:
    struct Handlers {
        // The lock screen came up or went away.
        std::function<void()> lockChanged;
        // The session became or stopped being the active one on its seat.
        std::function<void()> activeChanged;
        // True before the machine sleeps, false once it woke.
        std::function<void(bool sleeping)> prepareForSleep;
        // True when a power-off or reboot begins, false when it was called off.
        std::function<void(bool poweringOff)> prepareForShutdown;
    };

    virtual ~SessionEvents() = default;
    // Starts delivering events to `handlers`, on any thread, until the object
    // is destroyed. Once.
    virtual void watch(Handlers handlers) = 0;
};

// This platform's session events; defined by the platform backend.
std::shared_ptr<SessionEvents> platformSessionEvents();
