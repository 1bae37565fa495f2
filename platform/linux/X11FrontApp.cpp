#include "platform/linux/X11FrontApp.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Errors come back as values, never through a process-wide handler, so a
// window that closed meanwhile is just a window without properties.
std::vector<char> property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                           unsigned format, std::uint32_t longs) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, longs), &error);
    std::free(error);
    std::vector<char> value;
    if (reply && reply->type == type && reply->format == format) {
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
        value.assign(bytes, bytes + xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return value;
}

std::optional<std::uint32_t> cardinal(const std::vector<char>& value) {
    if (value.size() < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t number = 0;
    std::memcpy(&number, value.data(), sizeof number);
    return number;
}

// Text properties of type STRING are ISO Latin-1.
std::string latin1ToUtf8(std::string_view text) {
    std::string utf8;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

}  // namespace

X11FrontApp::X11FrontApp(std::optional<std::string> display) : display_(std::move(display)) {}

X11FrontApp::~X11FrontApp() {
    if (connection_) xcb_disconnect(connection_);
}

bool X11FrontApp::connect() {
    if (connection_ && !xcb_connection_has_error(connection_)) return true;
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display_ ? display_->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return false;
    }
    connection_ = connection;
    root_ = screens.data->root;
    // Made if missing, so that a window manager started after this
    // connection is still understood.
    activeWindowAtom_ = atom(connection, "_NET_ACTIVE_WINDOW");
    pidAtom_ = atom(connection, "_NET_WM_PID");
    return true;
}

std::optional<RunningApplication> X11FrontApp::frontmostApplication() {
    std::lock_guard lock(mutex_);
    if (!connect() || activeWindowAtom_ == XCB_ATOM_NONE || pidAtom_ == XCB_ATOM_NONE) return std::nullopt;
    const std::optional<std::uint32_t> window =
        cardinal(property(connection_, root_, activeWindowAtom_, XCB_ATOM_WINDOW, 32, 1));
    if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
    const std::optional<std::uint32_t> pid =
        cardinal(property(connection_, *window, pidAtom_, XCB_ATOM_CARDINAL, 32, 1));
    if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;

    // WM_CLASS holds the instance name and then the class name, each ending
    // in a zero byte; the class is the application's name.
    const std::vector<char> classes = property(connection_, *window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 256);
    const std::string_view all(classes.data(), classes.size());
    const std::string_view instance = all.substr(0, all.find('\0'));
    std::string_view name = instance.size() < all.size() ? all.substr(instance.size() + 1) : std::string_view();
    name = name.substr(0, name.find('\0'));
    if (name.empty()) name = instance;
    return RunningApplication{static_cast<int>(*pid), latin1ToUtf8(name)};
}

std::unique_ptr<Workspace> platformWorkspace() { return std::make_unique<X11FrontApp>(); }
