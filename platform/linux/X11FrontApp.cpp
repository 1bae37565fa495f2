#include "platform/linux/X11FrontApp.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/X11ClientProcess.h"

namespace {

// Errors come back as values, never through a process-wide handler or the
// event queue (which nobody reads here), so a window that closed meanwhile
// is just a window without properties.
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

// Ancestors looked through before giving up: real desktops nest a few.
constexpr int kMaxDepth = 64;

bool hasProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), &error);
    std::free(error);
    const bool has = reply && reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return has;
}

// The X-Resource extension names a client's process from version 1.2 on.
bool namesClientProcesses(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    if (!extension || !extension->present) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_res_query_version_reply_t* version =
        xcb_res_query_version_reply(connection, xcb_res_query_version(connection, 1, 2), &error);
    std::free(error);
    const bool names =
        version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    std::free(version);
    return names;
}

std::optional<xcb_window_t> focusedWindow(xcb_connection_t* connection) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error);
    std::free(error);
    if (!reply) return std::nullopt;
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    // With no focus, or the focus following the pointer, no window holds the
    // keyboard for itself.
    if (focus == XCB_WINDOW_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    return focus;
}

// The application's own top-level window around `window`: the nearest one,
// itself included, that the window manager marked with WM_STATE (a window
// manager puts the application's window inside a frame of its own), else
// the child of the root when no window manager marks windows.
std::optional<xcb_window_t> topLevel(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                                     xcb_atom_t wmState) {
    std::optional<xcb_window_t> marked;
    for (int depth = 0; depth < kMaxDepth && window != root; ++depth) {
        if (!marked && wmState != XCB_ATOM_NONE && hasProperty(connection, window, wmState)) marked = window;
        xcb_generic_error_t* error = nullptr;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), &error);
        std::free(error);
        if (!tree) return std::nullopt;  // gone meanwhile
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root) return marked ? *marked : window;
        if (parent == XCB_WINDOW_NONE) return std::nullopt;
        window = parent;
    }
    return std::nullopt;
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
    if (!namesClientProcesses(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    connection_ = connection;
    root_ = screens.data->root;
    // Made if missing, so that a window manager started after this
    // connection is still understood.
    wmStateAtom_ = atom(connection, "WM_STATE");
    return true;
}

std::optional<RunningApplication> X11FrontApp::frontmostApplication() {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    const std::optional<xcb_window_t> focus = focusedWindow(connection_);
    if (!focus) return std::nullopt;
    const std::optional<xcb_window_t> window = topLevel(connection_, root_, *focus, wmStateAtom_);
    if (!window) return std::nullopt;
    const std::optional<int> pid = clientProcess(connection_, *window);
    if (!pid) return std::nullopt;

    // WM_CLASS holds the instance name and then the class name, each ending
    // in a zero byte; the class is the application's name.
    const std::vector<char> classes = property(connection_, *window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 256);
    const std::string_view all(classes.data(), classes.size());
    const std::string_view instance = all.substr(0, all.find('\0'));
    std::string_view name = instance.size() < all.size() ? all.substr(instance.size() + 1) : std::string_view();
    name = name.substr(0, name.find('\0'));
    if (name.empty()) name = instance;
    return RunningApplication{*pid, latin1ToUtf8(name)};
}

std::unique_ptr<Workspace> platformWorkspace() { return std::make_unique<X11FrontApp>(); }
