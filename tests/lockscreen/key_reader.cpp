// A small lock-screen stand-in for the typing tests: a full-screen
// override-redirect window that grabs the keyboard, as lockers do, and
// prints every key press as the text Xlib makes of it (Xutf8LookupString,
// which reads the keyboard map the way most lockers do: lazily, when the
// key is handled), one line each, hex-escaped. "ready" comes first.
//
//   key_reader DISPLAY [MILLISECONDS]   (a pause per key press: a busy locker)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int busyMs = argc > 2 ? std::atoi(argv[2]) : 0;
    std::setlocale(LC_ALL, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    // A server that has just said it is ready may still refuse for a moment.
    Display* display = XOpenDisplay(argv[1]);
    for (int i = 0; i < 50 && !display; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        display = XOpenDisplay(argv[1]);
    }
    if (!display) {
        std::printf("cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask;
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                        DisplayHeight(display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
    XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                            XNFocusWindow, window, nullptr)
                : nullptr;
    int grabbed = GrabNotViewable;
    for (int i = 0; i < 100 && grabbed != GrabSuccess; ++i) {
        grabbed = XGrabKeyboard(display, window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (grabbed != GrabSuccess) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (grabbed != GrabSuccess || !ic) {
        std::printf("%s\n", ic ? "the keyboard is grabbed by another client" : "no input context");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress) continue;
        if (busyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
        char text[64];
        KeySym keysym = NoSymbol;
        Status status = 0;
        const int length = Xutf8LookupString(ic, &event.xkey, text, sizeof text - 1, &keysym, &status);
        if (keysym == XK_Return) {
            std::printf("<Return>\n");
        } else if (keysym == XK_Shift_L) {
            std::printf("<Shift_L>\n");
        } else {
            for (int i = 0; i < length; ++i) std::printf("%02x", static_cast<unsigned char>(text[i]));
            std::printf("\n");
        }
        std::fflush(stdout);
    }
}
