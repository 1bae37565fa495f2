#include "tests/lockscreen-e2e/X11Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace X11Screen {

bool showsWindowOfClass(const std::string& display, const std::string& name) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (XQueryTree(connection, DefaultRootWindow(connection), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes attributes{};
            XClassHint hint{};
            if (XGetWindowAttributes(connection, children[i], &attributes) && attributes.map_state == IsViewable &&
                XGetClassHint(connection, children[i], &hint)) {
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
    XGetWindowAttributes(connection, root, &attributes);
    XImage* image = XGetImage(connection, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    bool written = false;
    if (image && image->bits_per_pixel == 32) {
        const cv::Mat pixels(attributes.height, attributes.width, CV_8UC4, image->data,
                             static_cast<std::size_t>(image->bytes_per_line));
        cv::Mat bgr;
        cv::cvtColor(pixels, bgr, cv::COLOR_BGRA2BGR);
        std::filesystem::create_directories(file.parent_path());
        written = cv::imwrite(file.string(), bgr);
    }
    if (image) XDestroyImage(image);
    XCloseDisplay(connection);
    return written;
}

}  // namespace X11Screen
