#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/lockscreen/BusConnection.h"

// This user's login session as logind (systemd-logind or elogind) keeps it:
// its LockedHint, and idle inhibitors. The session is the one this process
// runs in, else the user's graphical ("display") session, found again when
// logind no longer knows it.
class LogindSession {
public:
    // The system bus, or the bus at `address`.
    explicit LogindSession(std::optional<std::string> address = std::nullopt);

    // Nothing when logind did not answer.
    std::optional<bool> locked();
    // The session's object path; nothing when logind names none.
    std::optional<std::string> sessionPath();
    // An "idle" inhibitor in mode "block": the descriptor that holds it, or
    // -1 when logind could not give one.
    int inhibitIdle(const std::string& why);

    static constexpr const char* kService = "org.freedesktop.login1";

private:
    std::optional<std::string> resolve();

    BusConnection bus_;
    std::mutex mutex_;
    std::optional<std::string> path_;
};
