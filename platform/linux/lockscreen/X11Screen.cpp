#include "platform/linux/lockscreen/X11Screen.h"

#include "platform/linux/X11ClientProcess.h"

#include <xcb/dpms.h>
#include <xcb/res.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

template <typename Reply>
struct Freed {
    Reply* reply;
    explicit Freed(Reply* r) : reply(r) {}
    ~Freed() { std::free(reply); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// Replies with their errors as values: a window that closed meanwhile is
// only a window without a reply.
template <typename Reply, typename Cookie, typename Fetch>
Reply* answer(xcb_connection_t* connection, Cookie cookie, Fetch fetch) {
    xcb_generic_error_t* error = nullptr;
    Reply* reply = fetch(connection, cookie, &error);
    std::free(error);
    return reply;
}

// WM_CLASS holds the instance name and the class name, each ending in a
// zero byte.
std::string_view className(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return {};
    const std::string_view all(static_cast<const char*>(xcb_get_property_value(reply)),
                               static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    const std::size_t end = all.find('\0');
    if (end == std::string_view::npos) return {};
    std::string_view name = all.substr(end + 1);
    return name.substr(0, name.find('\0'));
}

std::string processName(std::uint32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The lockers that mark their windows with WM_CLASS.
constexpr std::string_view kClassedLockers[] = {"i3lock", "xsecurelock"};

}  // namespace

X11Screen::X11Screen(std::optional<std::string> display) : display_(std::move(display)) {}

X11Screen::Lockers X11Screen::lockers() {
    std::lock_guard lock(mutex_);
    Lockers result;
    xcb_connection_t* connection = display_.connection();
    if (!connection) return result;
    if (atomsFor_ != display_.generation()) {
        status_ = display_.atom("_SCREENSAVER_STATUS");
        lock_ = display_.atom("LOCK");
        blank_ = display_.atom("BLANK");
        version_ = display_.atom("_SCREENSAVER_VERSION");
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection, &xcb_res_id);
        resExtension_ = res && res->present;
        atomsFor_ = display_.generation();
    }
    result.locker = lockerWindow(connection);
    if (xcb_connection_has_error(connection)) return result;
    bool saverActive = false;
    std::optional<std::string> saver = xscreensaver(connection, saverActive);
    if (xcb_connection_has_error(connection)) return result;
    if (!result.locker) result.locker = saver;
    result.saverActive = saverActive;
    result.reachable = true;
    return result;
}

// Lockers put a mapped override-redirect window straight under the root,
// over the whole screen, so only the root's children are looked at. All
// requests of a step go out before the first reply is read.
std::optional<std::string> X11Screen::lockerWindow(xcb_connection_t* connection) {
    const xcb_window_t root = display_.screen()->root;
    Freed tree(answer<xcb_query_tree_reply_t>(connection, xcb_query_tree(connection, root), xcb_query_tree_reply));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.reply);
    const int count = xcb_query_tree_children_length(tree.reply);

    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    attributes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) attributes.push_back(xcb_get_window_attributes(connection, children[i]));
    std::vector<xcb_window_t> mapped;
    std::vector<bool> overrideRedirect;
    for (int i = 0; i < count; ++i) {
        Freed attrs(answer<xcb_get_window_attributes_reply_t>(connection, attributes[static_cast<std::size_t>(i)],
                                                              xcb_get_window_attributes_reply));
        if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        mapped.push_back(children[i]);
        overrideRedirect.push_back(attrs->override_redirect != 0);
    }

    std::vector<xcb_get_property_cookie_t> classes;
    for (const xcb_window_t window : mapped)
        classes.push_back(xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
    std::vector<xcb_window_t> unnamedCovers;
    std::optional<std::string> found;
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        Freed property(answer<xcb_get_property_reply_t>(connection, classes[i], xcb_get_property_reply));
        const std::string_view name = className(property.reply);
        for (const std::string_view locker : kClassedLockers)
            if (!found && name == locker) found = std::string(locker);
        if (name.empty() && overrideRedirect[i]) unnamedCovers.push_back(mapped[i]);
    }
    if (found || unnamedCovers.empty() || !resExtension_) return found;

    // slock names nothing: its window is an unnamed override-redirect one
    // over the whole screen, made by a client whose process the server
    // knows (X-Resource) to be slock.
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t window : unnamedCovers) geometries.push_back(xcb_get_geometry(connection, window));
    std::vector<xcb_window_t> covers;
    for (std::size_t i = 0; i < unnamedCovers.size(); ++i) {
        Freed geometry(answer<xcb_get_geometry_reply_t>(connection, geometries[i], xcb_get_geometry_reply));
        if (geometry && geometry->x <= 0 && geometry->y <= 0 &&
            geometry->x + geometry->width >= display_.screen()->width_in_pixels &&
            geometry->y + geometry->height >= display_.screen()->height_in_pixels)
            covers.push_back(unnamedCovers[i]);
    }
    for (const xcb_window_t window : covers) {
        const std::optional<int> pid = clientProcess(connection, window);
        if (pid && processName(static_cast<std::uint32_t>(*pid)) == "slock") return std::string("slock");
    }
    return std::nullopt;
}

// xscreensaver keeps its state on the root: the first atom of
// _SCREENSAVER_STATUS is LOCK, BLANK or 0. A daemon that died leaves the
// property behind, so it counts only while a window of the running daemon
// carries _SCREENSAVER_VERSION.
std::optional<std::string> X11Screen::xscreensaver(xcb_connection_t* connection, bool& saverActive) {
    const xcb_window_t root = display_.screen()->root;
    Freed status(answer<xcb_get_property_reply_t>(
        connection, xcb_get_property(connection, 0, root, status_, XCB_ATOM_INTEGER, 0, 1), xcb_get_property_reply));
    if (!status || status->format != 32 || xcb_get_property_value_length(status.reply) < 4) return std::nullopt;
    const std::uint32_t state = *static_cast<const std::uint32_t*>(xcb_get_property_value(status.reply));
    if (state != lock_ && state != blank_) return std::nullopt;

    Freed tree(answer<xcb_query_tree_reply_t>(connection, xcb_query_tree(connection, root), xcb_query_tree_reply));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.reply);
    const int count = xcb_query_tree_children_length(tree.reply);
    std::vector<xcb_get_property_cookie_t> versions;
    for (int i = 0; i < count; ++i)
        versions.push_back(xcb_get_property(connection, 0, children[i], version_, XCB_ATOM_STRING, 0, 0));
    bool running = false;
    for (const xcb_get_property_cookie_t cookie : versions) {
        Freed version(answer<xcb_get_property_reply_t>(connection, cookie, xcb_get_property_reply));
        if (version && version->type == XCB_ATOM_STRING) running = true;
    }
    if (!running) return std::nullopt;
    saverActive = true;
    if (state == lock_) return std::string("xscreensaver");
    return std::nullopt;
}

bool X11Screen::hasDpms(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(connection, &xcb_dpms_id);
    if (!dpms || !dpms->present) return false;
    Freed capable(answer<xcb_dpms_capable_reply_t>(connection, xcb_dpms_capable(connection), xcb_dpms_capable_reply));
    return capable && capable->capable;
}

bool X11Screen::displayAsleep() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* connection = display_.connection();
    if (!connection || !hasDpms(connection)) return false;
    Freed info(answer<xcb_dpms_info_reply_t>(connection, xcb_dpms_info(connection), xcb_dpms_info_reply));
    return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

bool X11Screen::holdDisplayOn() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* connection = display_.connection();
    if (!connection || !hasDpms(connection)) return false;
    if (holds_ == 0) {
        Freed info(answer<xcb_dpms_info_reply_t>(connection, xcb_dpms_info(connection), xcb_dpms_info_reply));
        if (!info) return false;
        dpmsWasEnabled_ = info->state != 0;
    }
    // Forcing a level needs DPMS enabled; it is switched off right after so
    // that no timeout blanks the display while held.
    xcb_dpms_enable(connection);
    xcb_dpms_force_level(connection, XCB_DPMS_DPMS_MODE_ON);
    xcb_dpms_disable(connection);
    if (!display_.sync()) return false;
    ++holds_;
    return true;
}

void X11Screen::releaseDisplayOn() {
    std::lock_guard lock(mutex_);
    if (holds_ == 0 || --holds_ > 0) return;
    xcb_connection_t* connection = display_.connection();
    if (!connection || !dpmsWasEnabled_) return;
    xcb_dpms_enable(connection);
    display_.sync();
}

bool X11Screen::resetScreenSaver() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* connection = display_.connection();
    if (!connection) return false;
    xcb_force_screen_saver(connection, XCB_SCREEN_SAVER_RESET);
    return display_.sync();
}
