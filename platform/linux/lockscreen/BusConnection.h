#pragma once

#include <mutex>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GUnixFDList GUnixFDList;

// One private connection to a message bus, made on first use and again
// after the bus went away. Private, so that losing the bus closes only this
// connection and never ends the process (GLib's shared bus connections exit
// when their bus closes). Calls are safe from any thread.
class BusConnection {
public:
    enum class Bus { system, session };
    // The bus at `address`, or the given bus as the environment names it.
    // The session bus is never started on demand: without an address in
    // the environment or a socket in the runtime folder there is none.
    BusConnection(Bus bus, std::optional<std::string> address);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // The reply, or nullptr with the D-Bus error's name in `errorName`
    // ("" when the bus itself could not be reached). The service is never
    // started for the call.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const GVariantType* replyType, int timeoutMs, std::string* errorName = nullptr,
                   GUnixFDList** fdsOut = nullptr);

    // A new reference to the live connection, or nullptr; for subscribing.
    GDBusConnection* connection();

    // The address to connect to now, or nothing.
    std::optional<std::string> address() const;

private:
    Bus bus_;
    std::optional<std::string> address_;
    std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
};
