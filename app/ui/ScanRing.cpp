/*
 * Shows the camera's latest frame, mirrored and clipped to a circle, inside a ring of segments
 * that light up as head positions are covered. A 33 ms timer runs only while a session is set;
 * each tick copies the newest frame into frame_ and asks for a repaint. setDone clears the
 * session, which stops the timer, and puts a check mark where the picture was. paintEvent derives
 * every radius from the widget's smaller side, so the ring stays round at any size.
 */
#include "app/ui/ScanRing.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/face/Camera.h"

ScanRing::ScanRing(QWidget* parent) : QWidget(parent) {
    setMinimumSize(200, 200);
    setObjectName("scanRing");
    // About 30 polls a second; each tick copies at most one frame.
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, [this] { takeFrame(); });
}

void ScanRing::setSession(std::shared_ptr<const CameraSession> session) {
    session_ = std::move(session);
    // Polling runs only while there is a session. The last copied frame stays in frame_ and is
    // still painted unless done_ is set.
    if (session_)
        timer_.start();
    else
        timer_.stop();
    update();
}

void ScanRing::setTicks(const std::set<int>& ticks) {
    ticks_ = ticks;
    update();
}

void ScanRing::setDone(bool done) {
    done_ = done;
    // Clearing the session stops the timer, so no frame arrives after the check mark is shown.
    if (done) setSession(nullptr);
    update();
}

void ScanRing::takeFrame() {
    if (!session_) return;
    const auto frame = session_->latestFrame();
    if (!frame) return;
    // The read lock holds while the pixels are wrapped and copied; when it fails, this tick is
    // skipped and the next one tries again.
    const Frame::ReadLock pixels(*frame);
    if (!pixels) return;
    // The camera's BGRA bytes are Qt's ARGB32 on a little-endian machine;
    // copied, since the frame's buffer goes back to the camera.
    frame_ = QImage(pixels.data(), frame->width(), frame->height(), frame->bytesPerRow(), QImage::Format_ARGB32)
                 .mirrored(true, false);
    update();
}

void ScanRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Worked: a 240×240 widget gives side 240, outer 118, inner 100 and picture 92, so segments
    // are 18 pixels long with an 8-pixel gap inside them.
    const double side = std::min(width(), height());
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double outer = side / 2.0 - 2;
    const double inner = outer - 18;
    const double picture = inner - 8;

    // The camera, cut to a circle; a mirror, as people expect to see themselves.
    QPainterPath circle;
    circle.addEllipse(centre, picture, picture);
    painter.fillPath(circle, palette().color(QPalette::AlternateBase));
    if (!done_ && !frame_.isNull()) {
        painter.save();
        painter.setClipPath(circle);
        // Expanding fills the whole circle: a 640×480 frame in a 184-pixel square scales to about
        // 245×184, and the clip trims the sides.
        const QSizeF size =
            QSizeF(frame_.size()).scaled(QSizeF(2 * picture, 2 * picture), Qt::KeepAspectRatioByExpanding);
        painter.drawImage(
            QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()), frame_);
        painter.restore();
    }
    if (done_) {
        // Pen width and all three points scale with the picture radius, so the mark keeps its
        // shape at any size.
        QPen pen(QColor(0x1a, 0x8f, 0x3c), picture / 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        QPainterPath mark;
        mark.moveTo(centre + QPointF(-picture * 0.42, picture * 0.02));
        mark.lineTo(centre + QPointF(-picture * 0.1, picture * 0.32));
        mark.lineTo(centre + QPointF(picture * 0.45, -picture * 0.3));
        painter.drawPath(mark);
    }

    // The ring: one segment per position of the head, lit once covered.
    const QColor lit(0x1a, 0x8f, 0x3c);
    const QColor unlit = palette().color(QPalette::Mid);
    for (int i = 0; i < segments; ++i) {
        // Segment 0 is at the top (−π/2), and the rest follow clockwise in screen coordinates, 9
        // degrees apart for 40 segments.
        const double angle = -M_PI / 2 + 2 * M_PI * i / segments;
        const QPointF direction(std::cos(angle), std::sin(angle));
        // ticks_ holds the indices of covered segments; done_ lights every segment whatever ticks_
        // holds.
        painter.setPen(QPen(done_ || ticks_.count(i) ? lit : unlit, 4, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
}
