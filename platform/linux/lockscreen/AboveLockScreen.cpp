// The badge over an X11 screen locker. Lockers are override-redirect windows
// that raise themselves the moment anything covers them: i3lock when it is
// told it is obscured, slock at any change among the root's children. A
// badge that raised itself back would only start a race at the server's
// speed, the locker on top most of the time. So the badge goes inside the
// locker's window instead, as its topmost child: a child is drawn over its
// parent, and no locker hears of it. xsecurelock draws in the compositing
// overlay, above every window on the root, so the overlay's windows are
// looked at first.
//
// Each time the badge is shown it is put into the topmost locker covering
// its place, and back on the root when it is hidden or no locker is left.
// A child dies with its parent, and the locker's window goes when the owner
// unlocks, perhaps with the badge still in it; Qt then makes the badge's
// native window anew, the widget and its state unchanged.
//
// Everything here runs on the main thread, on a connection of its own, so
// that the event masks chosen here never disturb Qt's.

#include "app/lockscreen/AboveLockScreen.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

constexpr xcb_window_t kNone = XCB_WINDOW_NONE;

class Keeper : public QObject {
public:
    Keeper(QWidget& badge, xcb_connection_t* connection, int screen)
        : QObject(&badge), badge_(badge), connection_(connection), screen_(screen) {
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screen && roots.rem > 1; ++i) xcb_screen_next(&roots);
        root_ = roots.data->root;
        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(connection_, &xcb_composite_id);
        composite_ = composite && composite->present;
        // Lockers that come, go or restack while the badge is up.
        listen(root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        watch();
        notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
        QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
        badge_.installEventFilter(this);
    }
    ~Keeper() override { xcb_disconnect(connection_); }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // A locker covers the middle of the screen, where the badge goes.
    bool lockerOnScreen() {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return false;
        const bool found = locker(QRect(screen->geometry().center(), QSize(1, 1))) != kNone;
        later();
        return found;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Before Qt maps the window, so that it appears straight inside the
        // locker.
        if (watched == &badge_ && event->type() == QEvent::Show) {
            place();
            later();
        }
        return false;
    }

private:
    // Events that came with replies waited for outside readEvents.
    void later() {
        QMetaObject::invokeMethod(
            this, [this] { readEvents(); }, Qt::QueuedConnection);
    }

    void listen(xcb_window_t window, std::uint32_t mask) {
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }

    // The badge's own window: when it is mapped, unmapped or destroyed. Qt
    // makes the window when first asked for its id.
    void watch() {
        badge_.winId();
        const auto id = static_cast<xcb_window_t>(badge_.windowHandle()->winId());
        if (id == window_) return;
        window_ = id;
        parent_ = root_;
        listen(window_, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    }

    void readEvents() {
        bool restack = false;
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) restack |= handle(own(raw));
        // Replies waited for while placing the badge bring events along,
        // which xcb keeps without the socket saying so again: they are seen
        // to here, or a locker going away then would go unnoticed.
        while (restack && window_ != kNone && badge_.isVisible()) {
            place();
            restack = false;
            while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(connection_)) restack |= handle(own(raw));
        }
        if (xcb_connection_has_error(connection_)) notifier_->setEnabled(false);
    }

    // True when the badge may have to move or rise.
    bool handle(const Reply<xcb_generic_event_t>& event) {
        switch (event->response_type & 0x7f) {
            case XCB_DESTROY_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
                if (e->window == window_) lost();
                return e->window != overlay_;
            }
            case XCB_UNMAP_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
                // Hidden: back on the root, where no locker can take it down
                // with it. (Moving it into a locker unmaps it too, for a
                // moment, while it is still meant to be seen.)
                if (e->window == window_ && e->event == window_ && !badge_.isVisible()) home();
                return e->window != overlay_;
            }
            // Asking for the overlay may make and show it for a moment;
            // that is no locker coming.
            case XCB_MAP_NOTIFY:
                return reinterpret_cast<const xcb_map_notify_event_t*>(event.get())->window != overlay_;
            case XCB_CONFIGURE_NOTIFY:
                return reinterpret_cast<const xcb_configure_notify_event_t*>(event.get())->window != overlay_;
            default:
                return false;
        }
    }

    // The topmost of `parent`'s children that a locker would be: mapped,
    // override-redirect, covering `place` whole. An ordinary window there
    // first means no locker is up (and a badge staying on top is over it).
    xcb_window_t topmostCovering(xcb_window_t parent, const QRect& place) {
        const auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr));
        if (!tree) return kNone;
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
            if (!attributes->override_redirect) return kNone;
            return frame.contains(place) ? child : kNone;
        }
        return kNone;
    }

    // The compositing overlay, above all the root's windows, if a locker
    // draws there. Asking for it shows it to nobody when a compositor or a
    // locker already holds it; otherwise it is let go at once. It is asked
    // for only when something on the root already covers the badge's place
    // (xsecurelock keeps a window there too), so a desktop without a locker
    // never sees it. The compositor's own windows in it (its stage, for
    // some) are no locker.
    xcb_window_t overlayLocker(const QRect& place) {
        if (!composite_) return kNone;
        // An overlay nobody holds (no compositor, or one that draws on the
        // root) is made and unmade for each look, which every client
        // watching the root hears of: one look per locker.
        const xcb_window_t onRoot = topmostCovering(root_, place);
        if (onRoot == kNone || onRoot == overlayUnusedUnder_) return kNone;
        const xcb_window_t compositor = compositingManager();
        const auto overlay = own(xcb_composite_get_overlay_window_reply(
            connection_, xcb_composite_get_overlay_window(connection_, root_), nullptr));
        if (!overlay) return kNone;
        overlay_ = overlay->overlay_win;
        xcb_window_t found = topmostCovering(overlay->overlay_win, place);
        xcb_composite_release_overlay_window(connection_, root_);
        if (found != kNone && compositor != kNone && sameClient(found, compositor)) found = kNone;
        if (found == kNone) overlayUnusedUnder_ = onRoot;
        return found;
    }

    // The window owning the compositing manager's selection, if one runs.
    xcb_window_t compositingManager() {
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen_);
        const auto atom = own(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr));
        if (!atom || atom->atom == XCB_ATOM_NONE) return kNone;
        const auto owner =
            own(xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom->atom), nullptr));
        return owner ? owner->owner : kNone;
    }

    // Windows made by one client share the bits outside the server's
    // resource mask.
    bool sameClient(xcb_window_t a, xcb_window_t b) {
        return ((a ^ b) & ~xcb_get_setup(connection_)->resource_id_mask) == 0;
    }

    // Where in the locker the badge goes: its window on the root or the
    // overlay, or deeper in the locker's own windows that cover the place
    // (xsecurelock keeps its password prompt raised over the screen saver's
    // window it holds, and raises it back over anything else put beside it).
    // Windows of other programs inside the locker (its screen savers') come
    // and go while it is up, so the badge stays out of them.
    xcb_window_t locker(const QRect& place) {
        xcb_window_t found = overlayLocker(place);
        if (found == kNone) found = topmostCovering(root_, place);
        if (found == kNone) return kNone;
        for (;;) {
            const QRect inside = place.translated(-origin(found));
            xcb_window_t deeper = kNone;
            const auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, found), nullptr));
            if (!tree) break;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0 && deeper == kNone; --i) {
                const xcb_window_t child = children[i];
                if (child == window_ || !sameClient(child, found)) continue;
                const auto attributes = own(xcb_get_window_attributes_reply(
                    connection_, xcb_get_window_attributes(connection_, child), nullptr));
                if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
                const auto geometry =
                    own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, child), nullptr));
                if (geometry && QRect(geometry->x, geometry->y, geometry->width, geometry->height).contains(inside))
                    deeper = child;
            }
            if (deeper == kNone) break;
            found = deeper;
        }
        return found;
    }

    // A window's top-left corner on the root.
    QPoint origin(xcb_window_t window) {
        const auto at = own(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
        return at ? QPoint(at->dst_x, at->dst_y) : QPoint();
    }

    void place() {
        watch();
        const QRect where = badge_.geometry();
        xcb_window_t target = locker(where);
        if (target == kNone) target = root_;
        if (target != parent_) {
            // The locker's own windows beside the badge may be raised or
            // mapped over it; it goes back on top of them.
            if (target != root_) listen(target, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
            const QPoint at = where.topLeft() - (target == root_ ? QPoint() : origin(target));
            xcb_reparent_window(connection_, window_, target, static_cast<std::int16_t>(at.x()),
                                static_cast<std::int16_t>(at.y()));
            parent_ = target;
        }
        if (!onTop()) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        // Done at the server before Qt maps the window on its own connection.
        own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // Already the last of its siblings: raising it again would only wake
    // lockers that watch their children.
    bool onTop() {
        const auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent_), nullptr));
        if (!tree) return false;
        const int count = xcb_query_tree_children_length(tree.get());
        return count > 0 && xcb_query_tree_children(tree.get())[count - 1] == window_;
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
        window_ = kNone;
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
    int screen_;
    bool composite_ = false;
    xcb_window_t root_ = kNone;
    xcb_window_t window_ = kNone;
    xcb_window_t parent_ = kNone;
    xcb_window_t overlay_ = kNone;
    // The window on the root last seen with nothing in the overlay above it.
    xcb_window_t overlayUnusedUnder_ = kNone;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace

bool moveAboveLockScreen(QWidget& window) {
    if (!qGuiApp || !qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) return false;
    // The same server as Qt's: Qt takes it from DISPLAY as well.
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    // The keeper lives as long as the window, whatever is said here: a
    // locker that comes later is still climbed into.
    auto* keeper = new Keeper(window, connection, screen);
    return keeper->lockerOnScreen();
}
