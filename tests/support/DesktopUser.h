#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/PrivateLogind.h"
#include "tests/support/ProcessLaunch.h"

// A throwaway user at a desktop of their own, for the suites that run the
// real application end to end: the account with a real password, faces
// enrolled from photos and clips made for the camera, an Xvfb display, a
// real logind session on it, the user's session bus and login keyring with
// the password saved in it. One per suite, set up once and shared by its
// cases.
//
// Runs as root. What it changes on the machine it notes in the suite's
// state folder first, and `restore` puts back from those notes, so a killed
// run is repaired at the start of the next one.
class DesktopUser {
public:
    struct Options {
        std::string name;
        std::string password;
        std::vector<std::string> groups;
        // The suite's own folder: notes, outputs and the bundle it runs.
        std::filesystem::path state;
        // The built bundle's program folder; copied, so a build meanwhile
        // changes nothing under a running suite.
        std::filesystem::path bin;
        // The program that saves a password as the application's setup does.
        std::filesystem::path savePassword;
        // Puts back what the suite changes beyond the desktop, from notes in
        // the state folder; run by `restore` first.
        std::function<void()> alsoRestore;
    };

    // Whether a suite may run here: root, no systemd of the machine's own, a
    // private logind, every one of `tools`, the shared photos, and open to
    // the test user both what `options` names for it to run and each of
    // `alsoUsedByTheUser` (a path, and whether it is a program). The reason
    // goes to `skip`, or to `fail` where CI must not skip.
    static bool suitable(const std::string& rootFor, const Options& options,
                         const std::vector<std::filesystem::path>& tools,
                         const std::vector<std::pair<std::filesystem::path, bool>>& alsoUsedByTheUser,
                         std::string& skip, std::string& fail);

    explicit DesktopUser(Options options);
    // Ends the session and its processes and puts the machine back.
    ~DesktopUser();
    DesktopUser(const DesktopUser&) = delete;
    DesktopUser& operator=(const DesktopUser&) = delete;

    // Takes the machine's lock, repairs what a killed run left, copies the
    // bundle, adds the user, enrols the faces and makes the clips. Why not,
    // or empty.
    std::string prepare();
    // The display, the logind session, the session bus and the login
    // keyring unlocked with the password, which is then saved in it.
    // `sessionServices` runs between the keyring's start and the saving,
    // for a suite that wants the password saved elsewhere. Why not, or empty.
    std::string startDesktop(const std::function<std::string()>& sessionServices = {});
    // The user's session bus and login keyring, unlocked with the password;
    // again after a case ended them. Why not, or empty.
    std::string startSessionBus();
    // Ends what a run that kept its notes in the state folder left, and
    // removes the user. Safe at any time, any number of times.
    void restore() const;

    const Options& options() const { return options_; }
    std::filesystem::path veyra() const { return options_.state / "Veyra.app/bin/veyra"; }
    std::filesystem::path veyraFace() const { return options_.state / "Veyra.app/bin/veyra-face"; }

    // Saved as the application's setup saves it; the keyring may still be
    // on its way up. Why not, or empty.
    std::string savePassword(const std::string& password) const;
    // Whether the saved password reads back as `password`.
    bool savedPasswordIs(const std::string& password) const;
    // What the user's programs see in the session.
    std::vector<std::string> sessionEnvironment() const;
    // A program run to its end as the user; a plain login environment where
    // none is given.
    TestProcess::Outcome asUser(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                                const std::string& input = "",
                                std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // A process of the session's own: the user, the session's cgroup and
    // environment, ended with the test.
    TestProcess::Launch inSession(std::vector<std::string> arguments) const;

    // The application as the desktop starts it, with `environment`, its
    // output in the state folder; waits until it says it started. Its
    // process, or -1 with the reason in `why`.
    pid_t startVeyra(std::vector<std::string> environment, bool inTheSession, std::string& why) const;
    // Ends it as a logout does, killed only when it does not go. What went
    // wrong, or empty.
    std::string stopVeyra(pid_t& veyra) const;
    std::string veyraOutput() const;

    std::size_t logSize() const;
    std::string logSince(std::size_t from) const;

    std::optional<TestProcess::Identity> user;
    std::filesystem::path home, log;
    pid_t xvfb = -1, sessionBus = -1, keyring = -1;
    std::string display, sessionBusAddress;
    std::unique_ptr<PrivateLogind> logind;
    std::optional<PrivateLogind::Session> session;
    // Faces enrolled from three photos of one person; the owner's clip
    // plays a fourth, the stranger's another person.
    std::filesystem::path ownerClip, strangerClip;

private:
    std::string addUser();
    std::string enrol();
    std::string startDisplay();

    Options options_;
    int lock_ = -1;
};
