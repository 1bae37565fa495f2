#include "platform/linux/lockscreen/LogindSession.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace {

// Long enough for a busy logind, short enough for a check's cancel test.
constexpr int kCallTimeoutMs = 500;
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// What logind resolves itself for a caller inside a session.
constexpr const char* kAutoPath = "/org/freedesktop/login1/session/auto";
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";

std::optional<std::string> objectPath(GVariant* reply) {
    if (!reply) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::optional<std::string> result(path);
    g_variant_unref(reply);
    return result;
}

}  // namespace

LogindSession::LogindSession(std::optional<std::string> address)
    : bus_(BusConnection::Bus::system, std::move(address)) {}

std::optional<std::string> LogindSession::resolve() {
    std::string error;
    if (std::optional<std::string> own = objectPath(bus_.call(kService, kManagerPath, kManager, "GetSessionByPID",
                                                              g_variant_new("(u)", static_cast<guint32>(::getpid())),
                                                              G_VARIANT_TYPE("(o)"), kCallTimeoutMs, &error)))
        return own;
    // No bus, or nobody answering for logind on it.
    if (error.empty() || error == kServiceUnknown) return std::nullopt;

    // Started outside any session (a user service, a terminal of another
    // kind): the user's graphical session is the one whose screen locks.
    const std::optional<std::string> user = objectPath(bus_.call(kService, kManagerPath, kManager, "GetUser",
                                                                 g_variant_new("(u)", static_cast<guint32>(::getuid())),
                                                                 G_VARIANT_TYPE("(o)"), kCallTimeoutMs));
    if (user) {
        GVariant* reply = bus_.call(kService, user->c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"),
                                    G_VARIANT_TYPE("(v)"), kCallTimeoutMs);
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            std::optional<std::string> display;
            if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
                const gchar* path = nullptr;
                g_variant_get(value, "(&s&o)", nullptr, &path);
                if (path && std::string(path) != "/") display = path;
            }
            g_variant_unref(value);
            g_variant_unref(reply);
            if (display) return display;
        }
    }
    return std::string(kAutoPath);
}

std::optional<std::string> LogindSession::sessionPath() {
    std::lock_guard lock(mutex_);
    if (!path_) path_ = resolve();
    return path_;
}

std::optional<bool> LogindSession::locked() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<std::string> path = sessionPath();
        if (!path) return std::nullopt;
        std::string error;
        GVariant* reply = bus_.call(kService, path->c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
                                    G_VARIANT_TYPE("(v)"), kCallTimeoutMs, &error);
        if (!reply) {
            // A session that ended (the user logged in again) is looked up
            // afresh once; a bus that is gone is asked again next time.
            std::lock_guard lock(mutex_);
            path_.reset();
            if (error.empty() || error == "timeout" || error == kServiceUnknown) return std::nullopt;
            continue;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<bool> hint;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) hint = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
        g_variant_unref(reply);
        return hint;
    }
    return std::nullopt;
}

int LogindSession::inhibitIdle(const std::string& why) {
    GUnixFDList* fds = nullptr;
    GVariant* reply = bus_.call(kService, kManagerPath, kManager, "Inhibit",
                                g_variant_new("(ssss)", "idle", "Veyra", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
                                kCallTimeoutMs, nullptr, &fds);
    int fd = -1;
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        GError* error = nullptr;
        fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate of ours
        g_clear_error(&error);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    return fd;
}
