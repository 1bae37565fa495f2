#include "platform/linux/lockscreen/BusConnection.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>

BusConnection::BusConnection(Bus bus, std::optional<std::string> address) : bus_(bus), address_(std::move(address)) {}

BusConnection::~BusConnection() {
    if (connection_) g_object_unref(connection_);
}

std::optional<std::string> BusConnection::address() const {
    if (address_) return address_;
    if (bus_ == Bus::system) {
        const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        return std::string(set && *set ? set : "unix:path=/run/dbus/system_bus_socket");
    }
    // GLib would fall back to starting a bus through X11 (dbus-launch);
    // a watcher of the lock screen must not start programs.
    if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set && *set) return std::string(set);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        if (::access(socket.c_str(), F_OK) == 0) return "unix:path=" + socket;
    }
    return std::nullopt;
}

GDBusConnection* BusConnection::connection() {
    std::lock_guard lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_)) g_clear_object(&connection_);
    if (!connection_) {
        const std::optional<std::string> where = address();
        if (!where) return nullptr;
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            where->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        if (!connection_) return nullptr;
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    return static_cast<GDBusConnection*>(g_object_ref(connection_));
}

GVariant* BusConnection::call(const char* service, const char* path, const char* interface, const char* method,
                              GVariant* parameters, const GVariantType* replyType, int timeoutMs,
                              std::string* errorName, GUnixFDList** fdsOut) {
    if (errorName) errorName->clear();
    GDBusConnection* bus = connection();
    if (!bus) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(bus, service, path, interface, method, parameters,
                                                                    replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                                    timeoutMs, nullptr, fdsOut, nullptr, &error);
    if (!reply && errorName && error) {
        gchar* remote = g_dbus_error_get_remote_error(error);
        if (remote) {
            *errorName = remote;
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            *errorName = "timeout";
        }
        g_free(remote);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return reply;
}
