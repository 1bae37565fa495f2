#include "platform/linux/prompts/AccessibilityTrust.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

#include "app/core/Accessibility.h"
#include "platform/linux/lockscreen/BusConnection.h"

namespace {

constexpr const char* busName = "org.a11y.Bus";
constexpr const char* busPath = "/org/a11y/bus";
constexpr const char* statusInterface = "org.a11y.Status";

bool set(const char* value) { return value && *value; }

}  // namespace

AccessibilityTrust::AccessibilityTrust(std::optional<std::string> sessionAddress, int timeoutMs)
    : session_(std::make_unique<BusConnection>(BusConnection::Bus::session, std::move(sessionAddress))),
      timeoutMs_(timeoutMs) {}

AccessibilityTrust::~AccessibilityTrust() = default;

bool AccessibilityTrust::waylandSession(const char* sessionType, const char* waylandDisplay, const char* display) {
    if (set(sessionType)) return std::strcmp(sessionType, "wayland") == 0;
    return set(waylandDisplay) && !set(display);
}

bool AccessibilityTrust::busRunning(bool* answered) {
    GVariant* reply = session_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", g_variant_new("(s)", busName), G_VARIANT_TYPE("(b)"), timeoutMs_);
    if (answered) *answered = reply != nullptr;
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool AccessibilityTrust::busActivatable() {
    GVariant* reply = session_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), timeoutMs_);
    if (!reply) return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    bool found = false;
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name))
        if (std::strcmp(name, busName) == 0) found = true;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

bool AccessibilityTrust::busInstalled() { return busRunning(nullptr) || busActivatable(); }

std::optional<bool> AccessibilityTrust::busEnabled() {
    bool answered = false;
    if (!busRunning(&answered)) {
        if (!answered) return std::nullopt;
        return false;
    }
    GVariant* reply =
        session_->call(busName, busPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", statusInterface, "IsEnabled"), G_VARIANT_TYPE("(v)"), timeoutMs_);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> enabled;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return enabled;
}

AccessibilityFacts AccessibilityTrust::facts() {
    AccessibilityFacts facts;
    facts.wayland =
        waylandSession(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
    if (facts.wayland) return facts;
    facts.keysInjectable = Accessibility::isTrusted();
    bool answered = false;
    const bool running = busRunning(&answered);
    facts.busInstalled = running || (answered && busActivatable());
    if (facts.busInstalled) facts.busEnabled = busEnabled();
    return facts;
}

bool AccessibilityTrust::turnOnBus() {
    // The launcher may not run yet: the session bus starts it on request,
    // and it remembers the switch in the desktop's settings.
    if (!busRunning(nullptr)) {
        GVariant* started =
            session_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", g_variant_new("(su)", busName, 0u), G_VARIANT_TYPE("(u)"), 5000);
        if (!started) return false;
        g_variant_unref(started);
    }
    GVariant* reply = session_->call(busName, busPath, "org.freedesktop.DBus.Properties", "Set",
                                     g_variant_new("(ssv)", statusInterface, "IsEnabled", g_variant_new_boolean(TRUE)),
                                     nullptr, timeoutMs_);
    if (!reply) return false;
    g_variant_unref(reply);
    return busEnabled() == true;
}

std::shared_ptr<AccessibilitySystem> platformAccessibilitySystem() { return std::make_shared<AccessibilityTrust>(); }
