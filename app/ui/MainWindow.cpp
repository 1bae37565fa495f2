/*
 * Top-level window whose only content is the widget the page factory builds for the page AppState
 * currently names. An observer calls showPage only for changes to "page", and showPage does
 * nothing when that page is already shown. Otherwise the old page is replaced, the new one fades
 * in over 250 ms, and the window is resized to fit its content within the screen.
 */
#include "app/ui/MainWindow.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

// A null parent with Qt::Window makes this a top-level window.
MainWindow::MainWindow(AppState& state, PageFactory pages)
    : QWidget(nullptr, Qt::Window), state_(state), pages_(std::move(pages)), layout_(new QVBoxLayout(this)) {
    setWindowTitle("Veyra");
    setObjectName("main");
    layout_->setContentsMargins(0, 0, 0, 0);
    QPointer<MainWindow> self(this);
    stateToken_ = state_.observe([self](std::string_view field) {
        if (self && field == "page") self->showPage();
    });
    showPage();
}

MainWindow::~MainWindow() { state_.forget(stateToken_); }

void MainWindow::showPage() {
    const AppState::Page page = state_.page();
    // hasPage_ lets the very first call through even if the current page equals the
    // default-constructed shown_.
    if (hasPage_ && page == shown_) return;
    shown_ = page;
    hasPage_ = true;
    if (page_) {
        layout_->removeWidget(page_);
        // deleteLater rather than delete, because the change can come from inside the old page,
        // for example the restart help's Done button setting the page while its click is still
        // being handled.
        page_->deleteLater();
    }
    // With no factory, or a factory that returns null, the window stays empty; the old page is
    // already removed.
    page_ = pages_ ? pages_(page) : nullptr;
    if (!page_) return;
    layout_->addWidget(page_);
    // A new page fades in rather than snapping over the last one.
    auto* fade = new QGraphicsOpacityEffect(page_);
    page_->setGraphicsEffect(fade);
    // Parented to the page, so the animation dies with it if the page is replaced mid-fade.
    auto* animation = new QPropertyAnimation(fade, "opacity", page_);
    animation->setDuration(250);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    QPointer<QWidget> shown = page_;
    // The effect is dropped once the fade ends. The QPointer skips this if the page was deleted
    // within the 250 ms.
    connect(animation, &QPropertyAnimation::finished, page_, [shown] {
        if (shown) shown->setGraphicsEffect(nullptr);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    // Sized to its content, and never past the screen.
    adjustSize();
    if (const QScreen* screen = this->screen()) {
        const QRect room = screen->availableGeometry();
        // For example, content of 900×1200 on a screen with 1920×1080 available becomes 900×1080.
        resize(std::min(width(), room.width()), std::min(height(), room.height()));
    }
}

void MainWindow::bringUp() {
    // show alone does not restore a minimized window, so it is un-minimized first.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}
