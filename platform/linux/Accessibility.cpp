#include "app/core/Accessibility.h"

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace Accessibility {

bool isTrusted() {
    // Typing for the user needs either XTest on the display or a writable
    // uinput device where there is no X server.
    if (Display* display = XOpenDisplay(nullptr)) {
        int event = 0, error = 0, major = 0, minor = 0;
        const bool xtest = XTestQueryExtension(display, &event, &error, &major, &minor);
        XCloseDisplay(display);
        if (xtest) return true;
    }
    return ::access("/dev/uinput", W_OK) == 0;
}

}  // namespace Accessibility
