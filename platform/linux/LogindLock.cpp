#include "platform/linux/LogindLock.h"

#include <gio/gio.h>

struct LogindLock::Bus {
    GDBusConnection* connection = nullptr;
    ~Bus() {
        if (connection) g_object_unref(connection);
    }
};

namespace {

// Long enough for a busy logind, short enough for a check's cancel test.
constexpr int kCallTimeoutMs = 500;

GDBusConnection* connectTo(const std::optional<std::string>& address) {
    GError* error = nullptr;
    gchar* system = nullptr;
    if (!address) {
        system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!system) {
            g_clear_error(&error);
            return nullptr;
        }
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address ? address->c_str() : system,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(system);
    g_clear_error(&error);
    return connection;
}

}  // namespace

LogindLock::LogindLock(std::optional<std::string> address) : address_(std::move(address)) {}

LogindLock::~LogindLock() = default;

std::optional<bool> LogindLock::locked() {
    std::lock_guard lock(mutex_);
    if (!bus_ || !bus_->connection || g_dbus_connection_is_closed(bus_->connection)) {
        bus_ = std::make_unique<Bus>();
        bus_->connection = connectTo(address_);
        if (!bus_->connection) return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_->connection, "org.freedesktop.login1", sessionPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> hint;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) hint = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return hint;
}

std::unique_ptr<SessionLock> platformSessionLock() { return std::make_unique<LogindLock>(); }

// Until the full desktop backend lands: the lock flag from logind only, no
// display state, no keys. (Lead's stand-in; the backend replaces it.)
#include "app/lockscreen/LockScreenDesktop.h"
namespace {
class LogindOnlyDesktop : public LockScreenDesktop {
public:
    std::optional<bool> locked() override { return lock_.locked(); }
    std::string lockSource() override { return "logind"; }
    std::optional<std::string> unsupportedLocker() override { return std::nullopt; }
    void watchLock(std::function<void()>) override {}
    void watchWake(std::function<void()>) override {}
    bool displayAsleep() override { return false; }
    bool screenSaverRunning() override { return false; }
    std::uint32_t keepDisplayOn(const std::string&) override { return 0; }
    void release(std::uint32_t) override {}
    void declareUserActivity(const std::string&) override {}
    bool canType() override { return false; }
    void pressShift() override {}
    void typeCharacter(std::string_view) override {}
    void pressReturn() override {}

private:
    LogindLock lock_;
};
}  // namespace
std::unique_ptr<LockScreenDesktop> platformLockScreenDesktop() { return std::make_unique<LogindOnlyDesktop>(); }
