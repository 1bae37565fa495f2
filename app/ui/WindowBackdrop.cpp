/*
 * Paints the window colour, then a radial glow of the highlight colour centred on the top-right
 * corner that fades to transparent.
 */
#include "app/ui/WindowBackdrop.h"

#include <QPainter>
#include <QRadialGradient>

WindowBackdrop::WindowBackdrop(QWidget* parent) : QWidget(parent) { setObjectName("backdrop"); }

void WindowBackdrop::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor ground = palette().color(QPalette::Window);
    painter.fillRect(rect(), ground);
    QColor wash = palette().color(QPalette::Highlight);
    // An alpha of 38 out of 255 keeps the wash at roughly 15 % opacity.
    wash.setAlpha(38);
    // Narrow widgets still get a wide glow: a width of 300 gives max(300, 400) × 0.9 = 360, while
    // a width of 1000 gives 900.
    const double radius = std::max(width(), 400) * 0.9;
    QRadialGradient glow(QPointF(width(), 0), radius);
    glow.setColorAt(0, wash);
    glow.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), glow);
}
