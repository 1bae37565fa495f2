#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ProcessLaunch.h"

// A real logind for tests on a machine without systemd: elogind, unpacked
// by scripts/setup into the project's .deps folder (installing it would
// replace systemd's packages), beside a private system bus of its own. It
// makes real sessions (their cgroup, runtime folder, LockedHint) that
// lockers such as xss-lock and the application use as on a desktop.
//
// Runs as root. elogind keeps its state where a machine's logind keeps its
// own (/run/systemd, /run/user, a cgroup hierarchy), so a run writes down
// first what it may change, and `repair` puts it back, also after a killed
// run.
class PrivateLogind {
public:
    // Why a private logind cannot run here, or nothing.
    static std::optional<std::string> unavailable();
    // Whether a suite may run a private logind here. Not as root (`rootFor`
    // says what the suite needs root for) or on a machine with a systemd of
    // its own (left alone, under CI too), the reason goes to `skip`; where
    // `unavailable` says why not, to `fail` under CI and to `skip` elsewhere.
    static bool suitable(const std::string& rootFor, std::string& skip, std::string& fail);
    // Takes the lock every suite that runs a private logind holds for its
    // whole run (elogind keeps its state in the machine's own places): one
    // run at a time. Its descriptor, whose closing lets go; -1, with the
    // reason in `why`, when it cannot be had.
    static int lockMachine(std::string& why);
    // The unpacked package's root folder.
    static std::filesystem::path unpacked();
    // A system bus's configuration: the bus's own default policy, listening
    // on `socket`, with the policy file `policy` of the one service it is
    // for; no service activation, so nothing else starts on the bus.
    static std::string systemBusConfig(const std::filesystem::path& socket, const std::filesystem::path& policy);
    // Ends what a run that kept its notes in `state` left running, and
    // removes what elogind added. Safe at any time; the session users'
    // processes must be gone first.
    static void repair(const std::filesystem::path& state);

    // Starts the bus and elogind, with notes in `state`. Check failure().
    explicit PrivateLogind(std::filesystem::path state);
    // Stops both and repairs.
    ~PrivateLogind();
    PrivateLogind(const PrivateLogind&) = delete;
    PrivateLogind& operator=(const PrivateLogind&) = delete;

    // Empty when running, else why not.
    const std::string& failure() const { return failure_; }
    // The bus address for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // The environment a program of the unpacked package needs.
    std::vector<std::string> environment() const;

    struct Session {
        std::string id;
        std::filesystem::path cgroupProcs;  // join the session: TestProcess::Launch::cgroup
        std::filesystem::path runtime;      // the user's runtime folder
        int fifo = -1;                      // the session lasts while this is open
        pid_t leader = -1;
    };
    // A session of `user` of type x11 on `display`, led by a process of
    // the user that lives as long as the session. Nothing on failure, with
    // the reason in `why`.
    std::optional<Session> createSession(const TestProcess::Identity& user, const std::string& display,
                                         std::string& why);
    // Where a session is made. By default what pam_systemd asks for a
    // graphical login of its own: no seat (a seat needs a virtual terminal).
    struct Place {
        std::string service = "veyra-test";
        std::string seat;
        unsigned vt = 0;
        std::string tty;
    };
    std::optional<Session> createSession(const TestProcess::Identity& user, const std::string& display,
                                         const Place& place, std::string& why);
    void closeSession(Session& session);

    // The session's LockedHint; nothing when logind did not answer.
    std::optional<bool> lockedHint(const std::string& session) const;
    // Sets it as root may; true when logind took it.
    bool setLockedHint(const std::string& session, bool locked) const;
    // A new connection to the bus at `address`, as a client of a message
    // bus; the caller closes and releases it. Nothing, with the reason in
    // `why`, when none could be made.
    static struct _GDBusConnection* connectTo(const std::string& address, std::string& why);

    // The unpacked loginctl with `arguments`, against this bus.
    TestProcess::Outcome loginctl(const std::vector<std::string>& arguments) const;

private:
    std::filesystem::path state_;
    std::string address_;
    std::string failure_;
    pid_t bus_ = -1;
    pid_t elogind_ = -1;
    // Kept for the frequent LockedHint reads.
    mutable struct _GDBusConnection* connection_ = nullptr;
};
