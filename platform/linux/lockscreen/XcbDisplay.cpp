#include "platform/linux/lockscreen/XcbDisplay.h"

#include <cstdlib>
#include <cstring>

xcb_connection_t* XcbDisplay::connection() {
    if (connection_ && !xcb_connection_has_error(connection_)) {
        // Nobody selects events here, but every client gets MappingNotify
        // (and typing makes two a key): drop them so they never pile up.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
        return connection_;
    }
    disconnect();
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name_ ? name_->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    connection_ = connection;
    screen_ = screens.data;
    ++generation_;
    return connection_;
}

void XcbDisplay::disconnect() {
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
    screen_ = nullptr;
}

xcb_atom_t XcbDisplay::atom(const char* name) {
    if (!connection_) return XCB_ATOM_NONE;
    xcb_generic_error_t* error = nullptr;
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), &error);
    std::free(error);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

bool XcbDisplay::sync() {
    if (!connection_) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), &error);
    std::free(error);
    const bool answered = reply != nullptr;
    std::free(reply);
    return answered;
}
