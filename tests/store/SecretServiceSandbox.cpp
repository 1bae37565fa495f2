/*
 * Builds a throwaway session bus with gnome-keyring for the tests. The constructor makes a
 * temporary folder holding a home, a runtime folder and a bus config, starts dbus-daemon, reads
 * its address from a pipe and points this process's DBUS_SESSION_BUS_ADDRESS at it. startKeyring
 * launches the keyring on that bus through spawn, with an environment confined to the folder, and
 * polls until it answers. reap signals a child and waits for it, and the destructor uses it on
 * both daemons before restoring the old address and deleting the folder. itemCount queries the
 * keyring over its own connection.
 */
#include "tests/store/SecretServiceSandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "app/store/SecretStore.h"
#include "platform/linux/LibsecretStore.h"

namespace {

constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* keyringDaemon = "/usr/bin/gnome-keyring-daemon";
// When starting unlocked, this password is fed on the keyring daemon's standard input.
constexpr const char* keyringPassword = "sandbox keyring";

// No service directories: nothing is started on demand, so a missing
// keyring daemon stays missing.
std::string busConfig(const std::filesystem::path& folder) {
    // The bus listens only in the given folder, and its policy refuses nothing, eavesdropping
    // included.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir=" +
           folder.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Splits on whitespace only, with no quoting, so no single argument can contain a space.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    std::istringstream in(text);
    for (std::string word; in >> word;) list.push_back(word);
    return list;
}

}  // namespace

std::optional<std::string> SecretServiceSandbox::missingTools() {
    for (const char* tool : {dbusDaemon, keyringDaemon})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed (scripts/setup installs it)";
    return std::nullopt;
}

SecretServiceSandbox::SecretServiceSandbox() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string name = (std::filesystem::temp_directory_path() / "veyra-keyring-XXXXXX").string();
    if (!::mkdtemp(name.data())) {
        failure_ = "cannot make a temporary folder";
        return;
    }
    folder_ = name;
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "run");
    // The runtime folder is made owner-only, as XDG_RUNTIME_DIR requires.
    std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
    std::ofstream(folder_ / "bus.conf") << busConfig(folder_ / "run");

    int pipe[2];
    // O_CLOEXEC keeps the pipe out of every other exec; spawn places the write end at descriptor 3
    // for the bus only.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    bus_ = spawn(dbusDaemon, "--nofork --nopidfile --print-address=3 --config-file=" + (folder_ / "bus.conf").string(),
                 "", pipe[1]);
    ::close(pipe[1]);
    std::string line;
    pollfd wait{pipe[0], POLLIN, 0};
    char buffer[512];
    // Reads until a newline arrives, the pipe closes, or 10 s pass with nothing to read.
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (line.find('\n') == std::string::npos) {
        failure_ = "dbus-daemon did not start";
        return;
    }
    address_ = line.substr(0, line.find('\n'));
    // The old address is kept so the destructor can put it back; if none was set, the destructor
    // unsets the variable.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SecretServiceSandbox::~SecretServiceSandbox() {
    // The keyring is killed before the bus it is connected to.
    reap(keyring_, SIGKILL);
    reap(bus_, SIGKILL);
    if (previousAddress_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

pid_t SecretServiceSandbox::spawn(const std::string& program, const std::string& arguments, const std::string& input,
                                  int outputFd) {
    std::vector<std::string> argumentList = words(arguments);
    argumentList.insert(argumentList.begin(), program);
    // Only these variables reach the child. Its home, data, config, cache and runtime paths all
    // sit inside the sandbox folder, and the bus address is still empty when the bus itself is
    // spawned.
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (folder_ / "home").string(),
        "XDG_DATA_HOME=" + (folder_ / "home/.local/share").string(),
        "XDG_CONFIG_HOME=" + (folder_ / "home/.config").string(),
        "XDG_CACHE_HOME=" + (folder_ / "home/.cache").string(),
        "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
    };
    // argv and envp are built before fork, so the child only swaps descriptors and calls execve.
    std::vector<char*> argv, envp;
    for (const std::string& argument : argumentList) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Gone with the test process, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come, so the
        // child exits instead.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        // dup2 onto the same descriptor would keep its close-on-exec flag, so in that case the
        // flag is cleared directly instead.
        if (outputFd == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (outputFd >= 0)
            ::dup2(outputFd, 3);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    // The input is written and then the pipe closed, so the daemon sees end of input after the
    // password.
    if (!input.empty()) {
        [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    return pid;
}

void SecretServiceSandbox::reap(pid_t& pid, int signal) {
    // A pid of -1 marks no child, so calling this again is harmless.
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

bool SecretServiceSandbox::startKeyring(bool unlocked) {
    reap(keyring_, SIGKILL);
    // Unlocked, the daemon is given --unlock and the password; locked, it gets empty input.
    keyring_ = spawn(keyringDaemon,
                     unlocked ? "--foreground --components=secrets --unlock" : "--foreground --components=secrets",
                     unlocked ? keyringPassword : "", -1);
    if (keyring_ < 0) return false;
    // Ready once the service answers at all, whatever it says about the
    // probe item.
    LibsecretStore probe(std::chrono::seconds(2));
    // Probes every 50 ms for up to 30 s. Each probe has its own 2 s deadline, and any status but
    // notAvailable means the service is answering.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (probe.read({"sandbox probe", "nobody"}).status != KeychainStatus::notAvailable) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void SecretServiceSandbox::stopKeyring() { reap(keyring_, SIGTERM); }

void SecretServiceSandbox::killKeyring() { reap(keyring_, SIGKILL); }

void SecretServiceSandbox::pauseKeyring(bool paused) {
    if (keyring_ > 0) ::kill(keyring_, paused ? SIGSTOP : SIGCONT);
}

void SecretServiceSandbox::pauseBus(bool paused) {
    if (bus_ > 0) ::kill(bus_, paused ? SIGSTOP : SIGCONT);
}

// SearchItems returns unlocked and locked item paths as two arrays, and the count is their
// combined length. The result is empty if the connection or the call fails.
std::optional<std::size_t> SecretServiceSandbox::itemCount(const std::string& service,
                                                           const std::string& account) const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        g_error_free(error);
        return std::nullopt;
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "SearchItems",
                                                  g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    std::optional<std::size_t> count;
    if (reply) {
        GVariant* unlocked = g_variant_get_child_value(reply, 0);
        GVariant* locked = g_variant_get_child_value(reply, 1);
        count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return count;
}
