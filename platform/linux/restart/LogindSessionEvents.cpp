// The session and power events of restart arming, from logind's signals on
// the system bus: Lock and Unlock and any property change of a session
// (Active, LockedHint), PrepareForSleep and PrepareForShutdown.

#include <gio/gio.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/restart/SessionEvents.h"
#include "platform/linux/lockscreen/BusConnection.h"
#include "platform/linux/lockscreen/LogindSession.h"

namespace {

// How often a lost bus is looked for again.
constexpr guint kResubscribeMs = 5000;
constexpr const char* kManagerPath = "/org/freedesktop/login1";

// Signals on a thread of its own with its own GLib main context, so that
// nothing depends on who runs the application's main loop.
class LogindSessionEvents : public SessionEvents {
public:
    LogindSessionEvents() : bus_(BusConnection::Bus::system, std::nullopt) {}

    ~LogindSessionEvents() override {
        if (!thread_.joinable()) {
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
            return;
        }
        // Through the context, so a quit that comes before the loop runs is
        // not lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void watch(Handlers handlers) override {
        if (thread_.joinable()) return;
        handlers_ = std::move(handlers);
        thread_ = std::thread([this] { run(); });
    }

private:
    static void onLock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
        if (const auto& handler = static_cast<LogindSessionEvents*>(self)->handlers_.lockChanged) handler();
    }

    static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer self) {
        // Active or LockedHint of some session: a hint, arming reads afresh.
        if (const auto& handler = static_cast<LogindSessionEvents*>(self)->handlers_.activeChanged) handler();
    }

    static bool flag(GVariant* parameters) {
        gboolean value = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &value);
        return value != FALSE;
    }

    static void onSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer self) {
        if (const auto& handler = static_cast<LogindSessionEvents*>(self)->handlers_.prepareForSleep)
            handler(flag(parameters));
    }

    static void onShutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self) {
        if (const auto& handler = static_cast<LogindSessionEvents*>(self)->handlers_.prepareForShutdown)
            handler(flag(parameters));
    }

    void drop() {
        for (const guint id : signals_) g_dbus_connection_signal_unsubscribe(connection_, id);
        signals_.clear();
        g_clear_object(&connection_);
    }

    void subscribe() {
        if (connection_ && !g_dbus_connection_is_closed(connection_)) return;
        if (connection_) drop();
        connection_ = bus_.connection();
        if (!connection_) return;
        const auto add = [this](const char* interface, const char* member, const char* path, const char* argument0,
                                GDBusSignalCallback callback) {
            signals_.push_back(g_dbus_connection_signal_subscribe(connection_, LogindSession::kService, interface,
                                                                  member, path, argument0, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  callback, this, nullptr));
        };
        add("org.freedesktop.login1.Session", "Lock", nullptr, nullptr, &onLock);
        add("org.freedesktop.login1.Session", "Unlock", nullptr, nullptr, &onLock);
        add("org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, "org.freedesktop.login1.Session",
            &onProperties);
        add("org.freedesktop.login1.Manager", "PrepareForSleep", kManagerPath, nullptr, &onSleep);
        add("org.freedesktop.login1.Manager", "PrepareForShutdown", kManagerPath, nullptr, &onShutdown);
    }

    void run() {
        g_main_context_push_thread_default(context_);
        subscribe();
        GSource* timer = g_timeout_source_new(kResubscribeMs);
        g_source_set_callback(
            timer,
            [](gpointer self) -> gboolean {
                static_cast<LogindSessionEvents*>(self)->subscribe();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        g_source_attach(timer, context_);
        g_main_loop_run(loop_);
        g_source_destroy(timer);
        g_source_unref(timer);
        if (connection_) drop();
        // Unsubscribing leaves the callbacks' cleanup queued on this context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    BusConnection bus_;
    Handlers handlers_;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> signals_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<SessionEvents> platformSessionEvents() { return std::make_shared<LogindSessionEvents>(); }
