/*
 * Renders the tray icon by loading the bundle's picture, or drawing a fallback eye, and scaling it
 * to 24 logical pixels wide at twice the pixel density. It dims the picture when off, then
 * repaints every painted pixel in the palette's window-text colour, so only the shape and its
 * transparency survive.
 */
#include "app/ui/MenuBarIcon.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <cmath>

namespace {

// The same eye as the picture, for a bundle without it.
QImage drawnEye() {
    // The 64×40 canvas gives the fallback a 24×15 icon, since 24·40/64 = 15.
    QImage eye(64, 40, QImage::Format_ARGB32_Premultiplied);
    eye.fill(Qt::transparent);
    QPainter painter(&eye);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.moveTo(3, 20);
    // Two quadratic curves between (3,20) and (61,20), bending up then down, form the almond
    // outline; a filled circle of radius 9 at the centre is the pupil.
    outline.quadTo(32, -8, 61, 20);
    outline.quadTo(32, 48, 3, 20);
    painter.setPen(QPen(Qt::black, 4.5));
    painter.drawPath(outline);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPointF(32, 20), 9, 9);
    return eye;
}

}  // namespace

QIcon menuBarIcon(bool on, const std::filesystem::path& resources) {
    QImage picture(QString::fromStdString((resources / "MenuBarIcon.png").string()));
    // The zero-width check also keeps the division below from dividing by zero.
    if (picture.isNull() || picture.width() == 0) picture = drawnEye();
    const int width = 24;
    // Height keeps the picture's aspect ratio, for example 48×30 gives 24·30/48 = 15.
    const int height = static_cast<int>(std::lround(24.0 * picture.height() / picture.width()));

    // A template image: only its shape counts, coloured like the panel's text.
    QImage tinted(width * 2, height * 2, QImage::Format_ARGB32_Premultiplied);
    // The backing store is 48 × 2h pixels at ratio 2, so painting in 24 × h logical units fills it
    // and stays sharp on dense panels.
    tinted.setDevicePixelRatio(2);
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The 0.4 opacity survives the tint below, because SourceIn keeps the alpha already painted.
    painter.setOpacity(on ? 1.0 : 0.4);
    painter.drawImage(QRectF(0, 0, width, height), picture);
    painter.setOpacity(1.0);
    // With SourceIn, the fill takes each pixel's existing alpha, so transparent pixels stay
    // transparent and painted ones become the text colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, width, height), QGuiApplication::palette().color(QPalette::WindowText));
    painter.end();
    return QIcon(QPixmap::fromImage(tinted));
}
