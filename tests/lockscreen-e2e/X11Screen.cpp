/*
 * Inspects and drives an X display for the lock screen tests, with each function opening its own
 * Xlib connection and closing it before returning. One function looks for a viewable top-level
 * window by class or instance name, and another saves the root window's pixels as an image through
 * OpenCV. KeyRecorder runs a background thread with a separate connection: it maps a screen-sized
 * window, takes the focus, and counts key presses and keyboard mapping changes into atomics that
 * the test thread reads. The constructor waits for that thread to set ready_, and the destructor
 * sets stop_ and joins, so the thread's loop must keep checking stop_.
 */
#include "tests/lockscreen-e2e/X11Screen.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace X11Screen {

// Only direct children of the root are examined, so a matching window nested deeper is not found;
// an unopenable display also gives false.
bool showsWindowOfClass(const std::string& display, const std::string& name) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (XQueryTree(connection, DefaultRootWindow(connection), &root, &parent, &children, &n)) {
        // The loop stops at the first match, and the children array is freed once afterwards.
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes attributes{};
            XClassHint hint{};
            // Class hints are read only for viewable windows, so an unmapped window never matches
            // even when its names do.
            if (XGetWindowAttributes(connection, children[i], &attributes) && attributes.map_state == IsViewable &&
                XGetClassHint(connection, children[i], &hint)) {
                // Either hint field may be null, so each is tested before the comparison and again
                // before freeing.
                found = (hint.res_class && name == hint.res_class) || (hint.res_name && name == hint.res_name);
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(connection);
    return found;
}

bool screenshot(const std::string& display, const std::filesystem::path& file) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    const Window root = DefaultRootWindow(connection);
    XWindowAttributes attributes{};
    // The root's size gives the dimensions of the full-screen grab below.
    XGetWindowAttributes(connection, root, &attributes);
    XImage* image = XGetImage(connection, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    bool written = false;
    // Only 32-bit pixels are converted, and any other depth returns false without writing. The Mat
    // wraps the XImage buffer in place, with bytes_per_line as its stride, so it must be used
    // before XDestroyImage.
    if (image && image->bits_per_pixel == 32) {
        const cv::Mat pixels(attributes.height, attributes.width, CV_8UC4, image->data,
                             static_cast<std::size_t>(image->bytes_per_line));
        cv::Mat bgr;
        // The pixels are read as BGRA, and the fourth channel is dropped before writing.
        cv::cvtColor(pixels, bgr, cv::COLOR_BGRA2BGR);
        // The parent directories are created so that a new output path can be written.
        std::filesystem::create_directories(file.parent_path());
        written = cv::imwrite(file.string(), bgr);
    }
    if (image) XDestroyImage(image);
    XCloseDisplay(connection);
    return written;
}

KeyRecorder::KeyRecorder(const std::string& display, std::function<void()> onMappingChange)
    : onMappingChange_(std::move(onMappingChange)) {
    // The display name is captured by value because the reference passed in need not outlive the
    // constructor.
    thread_ = std::thread([this, display] { run(display); });
    // The wait is at most 200 × 10 ms = 2 s and returns even when the thread never became ready,
    // so callers check ready().
    for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

KeyRecorder::~KeyRecorder() {
    stop_ = true;
    // The join returns once the loop sees stop_, which the 5 ms poll timeout bounds; if run
    // returned early for lack of a display, the join returns at once.
    thread_.join();
}

void KeyRecorder::run(std::string name) {
    // A client that uses XKB gets no core MappingNotify; this one must.
    XkbIgnoreExtension(True);
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return;
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask;
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                      static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWEventMask, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    // Mapped before it can take the focus.
    for (int i = 0; i < 100; ++i) {
        XWindowAttributes state{};
        XGetWindowAttributes(display, window, &state);
        if (state.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    ready_ = true;
    // Waits on the connection's socket directly so the loop can wake for events or for stop_.
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    while (!stop_) {
        // Events already queued inside Xlib would not wake poll, so poll is used only when the
        // queue is empty.
        if (!XPending(display)) {
            ::poll(&connection, 1, 5);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            ++keys_;
        } else if (event.type == MappingNotify) {
            // Only keyboard map changes are counted and reported; the other mapping notifications
            // still refresh Xlib's tables below.
            if (event.xmapping.request == MappingKeyboard) {
                ++changes_;
                if (onMappingChange_) onMappingChange_();
            }
            // Refreshes Xlib's cached keycode tables so that later lookups use the new map.
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace X11Screen
