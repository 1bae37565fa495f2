/*
 * Drives and paints the eye glyph. advance turns the time since the last state change into a pose
 * (gaze, lid, check-mark progress and shake) and runs a 30-per-second timer only while that pose
 * is still changing; each tick calls advance and then repaints. paintEvent draws the pose in a 100
 * × 100 box scaled into the widget. setState restarts the clock only on a real change, and each
 * setter recomputes the pose at once, so the next paint never shows a stale one.
 */
#include "app/lockscreen/EyeGlyph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// One look from side to side and back while scanning.
constexpr double kLookSeconds = 2.4;
// A short blink now and then while scanning, so the glyph reads as an eye.
constexpr double kBlinkEvery = 3.6;
constexpr double kBlinkSeconds = 0.18;
// The check mark takes kMarkSeconds to draw, and the failure shake dies away over kShakeSeconds.
constexpr double kMarkSeconds = 0.35;
constexpr double kShakeSeconds = 0.5;

}  // namespace

EyeGlyph::EyeGlyph(QWidget* parent) : QWidget(parent), tint_(palette().color(QPalette::WindowText)) {
    setAttribute(Qt::WA_TranslucentBackground);
    frames_.setInterval(1000 / 30);
    QObject::connect(&frames_, &QTimer::timeout, this, [this] {
        advance();
        update();
    });
    sinceChange_.start();
    advance();
}

void EyeGlyph::setState(IndicatorState state) {
    if (state == state_) return;
    state_ = state;
    sinceChange_.restart();
    advance();
    update();
}

void EyeGlyph::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

void EyeGlyph::setAnimated(bool animated) {
    animated_ = animated;
    advance();
    update();
}

void EyeGlyph::advance() {
    // Without animation the time is taken as far in the future, so each verdict lands on its
    // settled pose: a full mark and no shake. Scanning skips its motion through the animated_
    // test.
    const double t = animated_ ? sinceChange_.elapsed() / 1000.0 : 1e9;
    gaze_ = 0;
    lid_ = 1;
    markProgress_ = 0;
    shake_ = 0;
    switch (state_) {
        case IndicatorState::scanning:
            if (animated_) {
                gaze_ = std::sin(t * 2 * kPi / kLookSeconds);
                // inBlink is positive only in the last kBlinkSeconds of each kBlinkEvery period.
                // The lid then falls from 1 to 0 at mid-blink, 0.09 s in, and rises back to 1.
                const double inBlink = std::fmod(t, kBlinkEvery) - (kBlinkEvery - kBlinkSeconds);
                if (inBlink > 0) lid_ = std::abs(1 - 2 * inBlink / kBlinkSeconds);
            }
            break;
        case IndicatorState::recognized:
            break;
        case IndicatorState::success:
            markProgress_ = std::clamp(t / kMarkSeconds, 0.0, 1.0);
            break;
        case IndicatorState::failed:
            // The glyph swings eight times a second by at most 4 units, and the swing shrinks
            // linearly to 0 at kShakeSeconds.
            if (t < kShakeSeconds) shake_ = 4 * std::sin(t * 2 * kPi * 8) * (1 - t / kShakeSeconds);
            break;
    }
    // Nothing moves once a verdict has settled; the timer rests until the
    // next change.
    const bool moving = state_ == IndicatorState::scanning ||
                        (state_ == IndicatorState::success && markProgress_ < 1) ||
                        (state_ == IndicatorState::failed && t < kShakeSeconds);
    if (animated_ && moving) {
        if (!frames_.isActive()) frames_.start();
    } else {
        frames_.stop();
    }
}

void EyeGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    // The shake is added before scaling, so it moves the glyph in widget pixels rather than in
    // units of the 100-unit box.
    painter.translate((width() - side) / 2 + shake_, (height() - side) / 2);
    painter.scale(side / 100.0, side / 100.0);

    const bool verdict = state_ == IndicatorState::success || state_ == IndicatorState::failed;
    QColor eyeColour = tint_;
    // A verdict fades the eye to 35 % of its alpha, so the mark or cross drawn over it stands out.
    if (verdict) eyeColour.setAlphaF(eyeColour.alphaF() * 0.35);
    QPen pen(eyeColour, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    // The eye: two arcs meeting at the corners, opening with the lid.
    const double half = 22 * std::max(lid_, 0.04);
    QPainterPath eye(QPointF(10, 50));
    eye.quadTo(QPointF(50, 50 - 2 * half), QPointF(90, 50));
    eye.quadTo(QPointF(50, 50 + 2 * half), QPointF(10, 50));
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(eye);
    if (lid_ > 0.2) {
        painter.save();
        painter.setClipPath(eye);
        painter.setPen(Qt::NoPen);
        painter.setBrush(eyeColour);
        // The pupil is clipped to the eye, so that when gaze moves it up to 16 units sideways it
        // slips behind the lids. It is hidden entirely once the lid falls to 0.2.
        painter.drawEllipse(QPointF(50 + gaze_ * 16, 50), 12, 12);
        painter.restore();
    }

    if (state_ == IndicatorState::success && markProgress_ > 0) {
        // The check mark, drawn along its two strokes in proportion.
        const QPointF a(28, 52), b(44, 68), c(76, 34);
        const double first = std::hypot(b.x() - a.x(), b.y() - a.y());
        const double second = std::hypot(c.x() - b.x(), c.y() - b.y());
        // The strokes are about 22.6 and 46.7 units long. At progress 0.5 the length is about
        // 34.7, which completes the first stroke and runs about 12.0 units along the second.
        double length = markProgress_ * (first + second);
        QPainterPath mark(a);
        if (length <= first) {
            mark.lineTo(a + (b - a) * (length / first));
        } else {
            mark.lineTo(b);
            mark.lineTo(b + (c - b) * ((length - first) / second));
        }
        painter.setPen(QPen(tint_, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(mark);
    }
    if (state_ == IndicatorState::failed) {
        painter.setPen(QPen(tint_, 9, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(32, 32), QPointF(68, 68));
        painter.drawLine(QPointF(68, 32), QPointF(32, 68));
    }
}
