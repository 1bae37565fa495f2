// The lock flag over D-Bus, against a stand-in for logind on a private bus:
// the property it reads, and what it says when nobody answers.

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/LogindLock.h"

namespace {

// A bus of the test's own, started with the system's dbus-daemon.
class PrivateBus {
public:
    PrivateBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int pid_ = 0;
};

// Owns org.freedesktop.login1 on the bus and answers for the session
// object with a LockedHint the test sets, from a main loop of its own.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address, const char* hintType = "b") : hintType_(hintType) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, address] { serve(address); });
        while (!ready_) std::this_thread::yield();
    }
    ~FakeLogind() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    void setLocked(bool locked) { locked_ = locked; }
    bool serving() const { return serving_; }

private:
    void serve(const std::string& address) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        guint object = 0;
        if (bus) {
            const std::string xml = std::string(R"(<node><interface name="org.freedesktop.login1.Session">)") +
                                    R"(<property name="LockedHint" type=")" + hintType_ +
                                    R"(" access="read"/></interface></node>)";
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
            static const GDBusInterfaceVTable vtable = {nullptr, &FakeLogind::property, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/login1/session/auto", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            serving_ = reply != nullptr && object != 0;
            if (reply) g_variant_unref(reply);
        }
        ready_ = true;
        g_main_loop_run(loop_);
        if (bus) {
            if (object) g_dbus_connection_unregister_object(bus, object);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                              gpointer self) {
        auto* logind = static_cast<FakeLogind*>(self);
        if (logind->hintType_ == "b") return g_variant_new_boolean(logind->locked_);
        return g_variant_new_string(logind->locked_ ? "yes" : "no");
    }

    std::string hintType_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::atomic<bool> ready_ = false, serving_ = false, locked_ = false;
};

TEST(LogindLock, ReadsTheSessionsLockedHint) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    LogindLock lock(bus.address());
    EXPECT_EQ(lock.locked(), std::nullopt) << "nobody answers for logind yet";

    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.serving());
    EXPECT_EQ(lock.locked(), false);
    logind.setLocked(true);
    EXPECT_EQ(lock.locked(), true);
    logind.setLocked(false);
    EXPECT_EQ(lock.locked(), false);
}

TEST(LogindLock, AHintThatIsNotABooleanSaysNothing) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    FakeLogind logind(bus.address(), "s");
    ASSERT_TRUE(logind.serving());
    logind.setLocked(true);
    EXPECT_EQ(LogindLock(bus.address()).locked(), std::nullopt);
}

TEST(LogindLock, ABusThatGoesAwayIsNoAnswerAndNoExit) {
    std::optional<LogindLock> lock;
    {
        PrivateBus bus;
        if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
        lock.emplace(bus.address());
        FakeLogind logind(bus.address());
        logind.setLocked(true);
        EXPECT_EQ(lock->locked(), true);
    }
    // The bus is gone under the open connection: the process goes on, and
    // the flag is unknown.
    EXPECT_EQ(lock->locked(), std::nullopt);
    EXPECT_EQ(LogindLock("unix:path=/nonexistent/veyra-bus").locked(), std::nullopt);
}

}  // namespace
