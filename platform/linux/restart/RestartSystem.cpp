// Unlock after a restart as this system provides it: the installation on
// disk, systemd's view of the helper's socket, the login right through the
// rights tool, logind's view of the console, and programs run with a bound.

#include <fcntl.h>
#include <gio/gio.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "app/core/Bundle.h"
#include "app/core/LoginItem.h"
#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/restart/RestartArming.h"
#include "app/restart/RestartDiagnostics.h"
#include "app/restart/RestartUnlock.h"
#include "app/store/Password.h"
#include "app/store/SecretStore.h"
#include "app/store/Store.h"
#include "app/sudo/SudoSetup.h"
#include "platform/linux/lockscreen/BusConnection.h"
#include "platform/linux/lockscreen/LogindSession.h"

extern char** environ;

namespace {

// Long enough for a busy systemctl or journalctl, short enough that a hung
// one does not hold arming's checks.
constexpr auto kToolBound = std::chrono::seconds(10);
constexpr std::size_t kLongestOutput = 1 << 20;
constexpr int kBusTimeoutMs = 500;

}  // namespace

std::optional<std::vector<std::string>> RestartUnlock::rightMechanisms(const std::string& definition) {
    if (definition.empty() || definition.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t right = nullptr;
    plist_from_memory(definition.data(), static_cast<std::uint32_t>(definition.size()), &right);
    if (!right) return std::nullopt;
    std::optional<std::vector<std::string>> found;
    plist_t list = plist_get_node_type(right) == PLIST_DICT ? plist_dict_get_item(right, "mechanisms") : nullptr;
    if (list && plist_get_node_type(list) == PLIST_ARRAY) {
        found.emplace();
        for (std::uint32_t i = 0; i < plist_array_get_size(list); ++i) {
            plist_t item = plist_array_get_item(list, i);
            if (plist_get_node_type(item) != PLIST_STRING) continue;
            char* text = nullptr;
            plist_get_string_val(item, &text);
            if (text) found->emplace_back(text);
            std::free(text);
        }
    }
    plist_free(right);
    return found;
}

namespace {

// One property of a logind session, or nullptr; the D-Bus error's name in
// `error` ("" when there was no bus at all).
GVariant* sessionProperty(BusConnection& bus, const std::string& path, const char* name, std::string& error) {
    GVariant* reply = bus.call(LogindSession::kService, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.login1.Session", name), G_VARIANT_TYPE("(v)"),
                               kBusTimeoutMs, &error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

}  // namespace

namespace RestartUnlock {

Status status() { return status(Installation::under("/"), SudoSetup::ownRequirement()); }

ServiceStatus backgroundStatus() {
    const RestartDiagnostics::ToolResult result =
        RestartDiagnostics::tool("/usr/bin/systemctl", {"is-enabled", std::string(socketUnitName)});
    return serviceStatus(result.status, result.output);
}

bool loginStepArmed() {
    const RestartDiagnostics::ToolResult result =
        RestartDiagnostics::tool(std::string(authdbTool), {"read", std::string(loginRight)});
    return result.status == 0 && loginStepArmed(rightMechanisms(result.output));
}

std::optional<std::string> command(bool enable) {
    return command(enable, Bundle::resourcesDir(), SudoSetup::ownRequirement());
}

}  // namespace RestartUnlock

namespace RestartDiagnostics {

ToolResult tool(const std::string& path, const std::vector<std::string>& arguments) {
    ToolResult result;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, pipe[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // Its own process group, so a bound that runs out ends its children too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, path.c_str(), &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    if (failed) {
        ::close(pipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + kToolBound;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{pipe[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (result.output.size() < kLongestOutput) result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    if (timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Environment platformEnvironment() {
    Environment env;
    env.installation = RestartUnlock::Installation::under("/");
    env.status = [] { return RestartUnlock::status(); };
    env.background = [] { return RestartUnlock::backgroundStatus(); };
    env.helperRunning = [] {
        const std::optional<int> socket = RestartUnlock::connectToHelper();
        if (socket) ::close(*socket);
        return socket.has_value();
    };
    // An autostart entry is there or not; nothing on this system has to
    // approve it.
    env.openAtLogin = [] {
        return LoginItem::forThisUser().enabled() ? ServiceStatus::enabled : ServiceStatus::notRegistered;
    };
    env.readPassword = []() -> std::optional<std::string> { return Store::readPassword().password; };
    env.checkLoginPassword = [](const std::string& password) { return Store::checkLoginPassword(password); };
    env.faceCheckPending = [] { return RestartUnlock::faceCheckPending(); };
    env.userName = [] { return Store::userName(); };
    env.unlockedOnConsole = [] { return RestartArming::unlockedOnConsoleIfKnown(); };
    env.tool = [](const std::string& path, const std::vector<std::string>& arguments) { return tool(path, arguments); };
    env.send = [](const std::string& request) { return RestartUnlock::send(request); };
    env.loginStepArmed = [] { return RestartUnlock::loginStepArmed(); };
    env.now = [] { return std::chrono::system_clock::now(); };
    return env;
}

}  // namespace RestartDiagnostics

namespace {

// No bus, or no logind on it, as opposed to logind's own refusal.
bool nobodyAnswers(const std::string& error) {
    return error.empty() || error == "timeout" || error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// This process's session, asked afresh each time, so that a session that
// ended is never read again; outside any session, the user's graphical one.
std::optional<std::string> ownSessionPath(BusConnection& bus) {
    std::string error;
    GVariant* reply = bus.call(LogindSession::kService, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())),
                               G_VARIANT_TYPE("(o)"), kBusTimeoutMs, &error);
    if (reply) {
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::optional<std::string> own(path);
        g_variant_unref(reply);
        return own;
    }
    if (nobodyAnswers(error)) return std::nullopt;
    static LogindSession graphical;
    return graphical.sessionPath();
}

}  // namespace

std::optional<bool> RestartArming::unlockedOnConsoleIfKnown() {
    static BusConnection bus(BusConnection::Bus::system, std::nullopt);
    const std::optional<std::string> path = ownSessionPath(bus);
    if (!path) return std::nullopt;
    std::string error;
    GVariant* active = sessionProperty(bus, *path, "Active", error);
    if (!active) {
        // logind answered but knows no session of ours: not at the console.
        if (nobodyAnswers(error)) return std::nullopt;
        return false;
    }
    const bool isActive = g_variant_is_of_type(active, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(active);
    g_variant_unref(active);
    if (!isActive) return false;
    // The console is seat0's; a session on another seat or none (a remote
    // login) is not in front of this machine's screen.
    GVariant* seat = sessionProperty(bus, *path, "Seat", error);
    bool onSeat0 = false;
    if (seat && g_variant_is_of_type(seat, G_VARIANT_TYPE("(so)"))) {
        const gchar* id = nullptr;
        g_variant_get(seat, "(&s&o)", &id, nullptr);
        onSeat0 = id && std::string(id) == "seat0";
    }
    if (seat) g_variant_unref(seat);
    return onSeat0 && !LockScreenUnlocker::isLocked();
}

bool RestartArming::unlockedOnConsole() { return unlockedOnConsoleIfKnown().value_or(false); }

bool RestartArming::sendRequest(bool enable) {
    if (!enable) return RestartUnlock::send(RestartUnlock::disarmRequest);
    Store::PasswordRead read = Store::readPassword();
    if (!read.password) return false;
    std::string request = RestartUnlock::armRequest(Store::userName(), *read.password);
    wipeSecret(*read.password);
    const bool ok = RestartUnlock::send(request);
    wipeSecret(request);
    return ok;
}

RestartArming& RestartArming::shared() {
    // Never destroyed: its queue and the session watch may still reach it
    // while the process exits.
    static RestartArming* arming = [] {
        Environment env;
        env.status = [] { return RestartUnlock::status(); };
        env.sendRequest = [](bool enable) { return RestartArming::sendRequest(enable); };
        env.loginStepArmed = [] { return RestartUnlock::loginStepArmed(); };
        env.unlockedOnConsole = [] { return RestartArming::unlockedOnConsole(); };
        env.faceCheckPending = [] { return RestartUnlock::faceCheckPending(); };
        env.openAtLogin = [] { return LoginItem::forThisUser().enabled(); };
        env.lockScreenEnabled = [] { return Store::lockScreenEnabled(); };
        env.events = platformSessionEvents();
        return new RestartArming(std::move(env));
    }();
    return *arming;
}
