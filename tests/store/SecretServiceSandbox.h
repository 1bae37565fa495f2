#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// A private session bus with a real keyring daemon (gnome-keyring) on it,
// all in a temporary folder: the keyring files live there and nothing of the
// machine's own session is touched. While it exists, this process's
// DBUS_SESSION_BUS_ADDRESS names the private bus. The daemons die with the
// test process, however it ends.
class SecretServiceSandbox {
public:
    // What is missing for a sandbox on this machine, or nothing.
    static std::optional<std::string> missingTools();

    // Starts the bus; the keyring is started separately. Check ready()
    // before use.
    SecretServiceSandbox();
    ~SecretServiceSandbox();
    SecretServiceSandbox(const SecretServiceSandbox&) = delete;
    SecretServiceSandbox& operator=(const SecretServiceSandbox&) = delete;

    // Empty when the bus runs, else why not.
    const std::string& failure() const { return failure_; }
    bool ready() const { return failure_.empty(); }

    // Starts the keyring daemon and waits until it answers. Unlocked: the
    // login keyring is opened with its password (and made, the first time).
    // Locked: an existing login keyring stays locked; without one there is
    // no default collection at all.
    bool startKeyring(bool unlocked);
    // Ends the keyring daemon the way a logout does.
    void stopKeyring();
    // Ends it at once, as a crash would.
    void killKeyring();
    // Freezes or thaws a daemon, which then stops answering without going away.
    void pauseKeyring(bool paused);
    void pauseBus(bool paused);

    // How many items, locked or not, the keyring holds for service and
    // account; nothing when it did not answer.
    std::optional<std::size_t> itemCount(const std::string& service, const std::string& account) const;

private:
    pid_t spawn(const std::string& program, const std::string& arguments, const std::string& input, int outputFd);
    void reap(pid_t& pid, int signal);

    std::filesystem::path folder_;
    std::string address_;
    std::optional<std::string> previousAddress_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::string failure_;
};
