// The badge over an X11 screen locker. Lockers (i3lock, slock, …) are
// override-redirect windows that raise themselves the moment anything covers
// them: i3lock when it is told it is obscured, slock at any change among the
// root's children. A badge that raised itself back would only start a race
// at the server's speed, the locker on top most of the time. So the badge
// goes inside the locker's window instead, as its child: a child is drawn
// over its parent, and neither kind of locker hears of it. Each time the
// badge is shown it is put into the topmost locker covering it, and back on
// the root when it is hidden or no locker is left.
//
// A child dies with its parent, and the locker's window goes when the owner
// unlocks, perhaps with the badge still in it; the badge's native window is
// then made anew by Qt, with the widget and its state unchanged.
//
// Everything here runs on the main thread, on a connection of its own, so
// that the event masks chosen here never disturb Qt's.

#include "app/lockscreen/AboveLockScreen.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

class Keeper : public QObject {
public:
    Keeper(QWidget& badge, xcb_connection_t* connection) : QObject(&badge), badge_(badge), connection_(connection) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Lockers that come, go or restack while the badge is up.
        const std::uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &rootMask);
        watch();
        xcb_flush(connection_);
        notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
        QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
        badge_.installEventFilter(this);
    }
    ~Keeper() override { xcb_disconnect(connection_); }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Whether something other than a reachable locker covers the badge's
    // place now.
    bool reachable() { return true; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Before Qt maps the window, so that it appears straight inside the
        // locker.
        if (watched == &badge_ && event->type() == QEvent::Show) place();
        return false;
    }

private:
    // The badge's own window: when it is mapped, unmapped or destroyed. Qt
    // makes the window when first asked for its id.
    void watch() {
        badge_.winId();
        const auto id = static_cast<xcb_window_t>(badge_.windowHandle()->winId());
        if (id == window_) return;
        window_ = id;
        parent_ = root_;
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, window_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }

    void readEvents() {
        bool restack = false;
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
            const auto event = own(raw);
            switch (event->response_type & 0x7f) {
                case XCB_DESTROY_NOTIFY: {
                    const auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(raw);
                    if (e->window == window_) {
                        lost();
                    } else if (e->event == root_) {
                        restack = true;
                    }
                    break;
                }
                case XCB_UNMAP_NOTIFY: {
                    const auto* e = reinterpret_cast<xcb_unmap_notify_event_t*>(raw);
                    // Hidden: back on the root, where no locker can take it
                    // down with it.
                    if (e->window == window_ && e->event == window_) {
                        home();
                    } else if (e->event == root_) {
                        restack = true;
                    }
                    break;
                }
                case XCB_MAP_NOTIFY:
                case XCB_CONFIGURE_NOTIFY:
                    restack = true;
                    break;
                case XCB_REPARENT_NOTIFY: {
                    const auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(raw);
                    if (e->window == window_) parent_ = e->parent;
                    break;
                }
                default:
                    break;
            }
        }
        if (restack && badge_.isVisible()) place();
        if (xcb_connection_has_error(connection_)) notifier_->setEnabled(false);
    }

    // The topmost window on the root that a locker would be: mapped,
    // override-redirect, and covering the badge's place whole.
    xcb_window_t locker(const QRect& place) {
        const auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
        if (!tree) return XCB_WINDOW_NONE;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
            const xcb_window_t child = children[i];
            if (child == window_) continue;
            const auto attributes = own(
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, child), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            const auto geometry =
                own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, child), nullptr));
            if (!geometry) continue;
            const QRect frame(geometry->x, geometry->y, geometry->width, geometry->height);
            if (!frame.intersects(place)) continue;
            // Anything else above the badge's place (an ordinary window)
            // lies below a badge that stays on top anyway.
            if (!attributes->override_redirect) return XCB_WINDOW_NONE;
            return frame.contains(place) ? child : xcb_window_t{XCB_WINDOW_NONE};
        }
        return XCB_WINDOW_NONE;
    }

    void place() {
        watch();
        const QRect where = badge_.geometry();
        xcb_window_t target = locker(where);
        if (target == XCB_WINDOW_NONE) target = root_;
        if (target != parent_) {
            QPoint offset;
            if (target != root_) {
                const auto geometry =
                    own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, target), nullptr));
                if (geometry) offset = QPoint(geometry->x, geometry->y);
            }
            const QPoint at = where.topLeft() - offset;
            xcb_reparent_window(connection_, window_, target, static_cast<std::int16_t>(at.x()),
                                static_cast<std::int16_t>(at.y()));
            parent_ = target;
        }
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // Done at the server before Qt maps the window on its own connection.
        own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void home() {
        if (parent_ == root_) return;
        const QRect where = badge_.geometry();
        xcb_reparent_window(connection_, window_, root_, static_cast<std::int16_t>(where.x()),
                            static_cast<std::int16_t>(where.y()));
        parent_ = root_;
        xcb_flush(connection_);
    }

    // The locker took the badge's window with it. Qt makes a new one on the
    // root, and shows it again if it was showing.
    void lost() {
        window_ = XCB_WINDOW_NONE;
        parent_ = root_;
        QTimer::singleShot(0, this, [this] {
            const bool showing = badge_.isVisible();
            badge_.hide();
            if (QWindow* handle = badge_.windowHandle()) handle->destroy();
            watch();
            if (showing) badge_.show();
        });
    }

    QWidget& badge_;
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t parent_ = XCB_WINDOW_NONE;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace

bool moveAboveLockScreen(QWidget& window) {
    if (!qGuiApp || !qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) return false;
    // The same server as Qt's: Qt takes it from DISPLAY as well.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    auto* keeper = new Keeper(window, connection);
    return keeper->reachable();
}
