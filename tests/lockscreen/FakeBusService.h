/*
 * Provides D-Bus test doubles. PrivateBus launches a dbus-daemon through popen and reads its
 * address and pid from the first two lines of its output. FakeBusService connects to such an
 * address from a GLib main context owned by its own thread. Its constructor spins until that
 * thread has tried to connect, register every object and claim the name, after which serving()
 * tells whether all of it succeeded. Method calls are logged under a mutex and passed to each
 * Object's handler through the object pointer given at registration, and the destructor queues a
 * quit on that context and joins.
 */
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A message bus of the test's own, started with the system's dbus-daemon,
// at a socket of its choosing (so that a bus can come back at the same
// address) or wherever the daemon likes.
class PrivateBus {
public:
    // An empty socket lets the daemon choose its own address. If popen fails, address_ stays empty
    // and pid_ stays 0, so stop() does nothing.
    explicit PrivateBus(const std::string& socket = "") {
        std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1";
        if (!socket.empty()) command += " --address=unix:path=" + socket;
        FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r");
        if (!out) return;
        char line[512];
        // strcspn cuts the line at its newline, and a line longer than 511 characters would be cut
        // off.
        if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Sends SIGTERM without waiting for the daemon to exit; zeroing pid_ keeps the destructor from
    // signalling a second time.
    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        pid_ = 0;
    }

private:
    std::string address_;
    int pid_ = 0;
};

// A service on a bus, from a main loop of its own: owns `name` and answers
// for the objects given, each with an interface in introspection XML and
// handlers for its methods and properties. A method handler that returns
// nothing answers "no such method", as a program that owns the name
// without implementing it does. Records every call.
class FakeBusService {
public:
    using Method = std::function<GVariant*(const std::string& member, GVariant* parameters, GUnixFDList** fds)>;
    using Property = std::function<GVariant*(const std::string& name)>;
    struct Object {
        std::string path;
        std::string xml;  // one <node> with one <interface>
        Method method;
        Property property;
        // Lets the static callbacks reach the service from the per-object user data.
        FakeBusService* owner = nullptr;  // set when served
    };

    // Registration keeps pointers into objects_, so the vector is filled before the thread starts
    // and is never resized afterwards.
    FakeBusService(const std::string& address, const std::string& name, std::vector<Object> objects)
        : objects_(std::move(objects)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // The constructor then busy-waits for ready_, which serve sets whether or not setup
        // succeeded, so it cannot hang on a failure.
        thread_ = std::thread([this, address, name] { serve(address, name); });
        while (!ready_) std::this_thread::yield();
    }
    ~FakeBusService() {
        // The quit is queued on the service's own context so the loop stops on its thread, and the
        // join waits for serve's cleanup before the loop and context are released.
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
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    bool serving() const { return serving_; }

    // Takes `parameters` (floating).
    void emit(const std::string& path, const std::string& interface, const std::string& member, GVariant* parameters) {
        // The signal has no destination, and the flush makes sure it has been written before emit
        // returns.
        g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), interface.c_str(), member.c_str(), parameters,
                                      nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // Each call as "Member(arguments)", in GVariant text.
    std::vector<std::string> calls() {
        // Returns a copy under the lock because onMethod appends from the service thread.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void serve(const std::string& address, const std::string& name) {
        // Making the context thread-default ties the connection's callbacks to this thread's loop.
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        std::vector<guint> registered;
        bool all = bus_ != nullptr;
        if (bus_) {
            // Keeps the test process alive when the bus goes away, for example after
            // PrivateBus::stop.
            g_dbus_connection_set_exit_on_close(bus_, FALSE);
            // Static, so the vtable outlives every registration that points to it.
            static const GDBusInterfaceVTable vtable = {
                &FakeBusService::onMethod, &FakeBusService::onProperty, nullptr, {}};
            for (Object& object : objects_) {
                object.owner = this;
                // XML that fails to parse leaves serving false, but the remaining objects are
                // still registered.
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.xml.c_str(), nullptr);
                if (!node) {
                    all = false;
                    continue;
                }
                // Only the first interface of the node is registered, and the Object's address
                // becomes the user data for both handlers.
                const guint id = g_dbus_connection_register_object(bus_, object.path.c_str(), node->interfaces[0],
                                                                   &vtable, &object, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                all = all && id != 0;
                if (id) registered.push_back(id);
            }
            // The name is requested only after the objects are registered, so callers that see the
            // name find the objects already there.
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                nullptr);
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            all = all && result == 1;  // primary owner
        }
        serving_ = all;
        ready_ = true;
        g_main_loop_run(loop_);
        if (bus_) {
            for (const guint id : registered) g_dbus_connection_unregister_object(bus_, id);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        // Runs whatever sources are still pending after the close, before the context is popped.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* object = static_cast<Object*>(data);
        FakeBusService* self = object->owner;
        {
            gchar* text = g_variant_print(parameters, FALSE);
            std::lock_guard lock(self->mutex_);
            // Every call is logged before its handler runs, including calls that are answered with
            // an error.
            self->calls_.push_back(std::string(member) + text);
            g_free(text);
        }
        GUnixFDList* fds = nullptr;
        GVariant* reply = object->method ? object->method(member, parameters, &fds) : nullptr;
        if (!reply) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "no such method");
        } else if (fds) {
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, reply, fds);
            // Once the list has been handed to the reply, the handler's reference is dropped.
            g_object_unref(fds);
        } else {
            g_dbus_method_invocation_return_value(invocation, reply);
        }
    }

    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
        auto* object = static_cast<Object*>(data);
        GVariant* value = object->property ? object->property(name) : nullptr;
        // A null value from the handler, or a missing handler, becomes an UnknownProperty error
        // for the caller.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        return value;
    }

    std::vector<Object> objects_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> ready_ = false, serving_ = false;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};
