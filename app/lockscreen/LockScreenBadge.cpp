/*
 * Builds the lock-screen badge, an eye glyph above one line of text under a shared drop shadow,
 * which follows an IndicatorModel. It applies the model's state at construction and again at each
 * change through an observer that the destructor forgets. apply chooses the line and tint for a
 * state, and a changed line fades in as its text colour's alpha is animated from 0 to 1.
 */
#include "app/lockscreen/LockScreenBadge.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// Lockers are mostly dark; white with a shadow still reads on a light one.
QColor tintFor(IndicatorState state) {
    switch (state) {
        case IndicatorState::success:
            return QColor(52, 168, 83);
        case IndicatorState::failed:
            return QColor(217, 48, 37);
        default:
            // Scanning and recognized stay white.
            return Qt::white;
    }
}

}  // namespace

LockScreenBadge::LockScreenBadge(IndicatorModel& model, QWidget* parent)
    : QWidget(parent), model_(model), glyph_(new EyeGlyph(this)), line_(new QLabel(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);

    glyph_->setFixedSize(glyphSide, glyphSide);
    QFont font = QApplication::font();
    font.setPixelSize(fontPixels);
    font.setWeight(QFont::Medium);
    line_->setFont(font);
    line_->setAlignment(Qt::AlignHCenter);
    setLineOpacity(1);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    stack->addStretch();
    stack->addWidget(glyph_, 0, Qt::AlignHCenter);
    stack->addWidget(line_, 0, Qt::AlignHCenter);
    stack->addStretch();

    // A new line fades in rather than jumping into place. The fade is the
    // text colour's own alpha: a second graphics effect inside the badge's
    // shadow would not be drawn at all.
    lineFade_ = new QVariantAnimation(this);
    lineFade_->setDuration(lineFadeMilliseconds);
    lineFade_->setStartValue(0.0);
    lineFade_->setEndValue(1.0);
    QObject::connect(lineFade_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) { setLineOpacity(value.toDouble()); });

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, qRound(0.35 * 255)));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 2);
    setGraphicsEffect(shadow);

    apply(model_.state());
    // The current state is applied once before observing, since observers hear only later changes.
    observer_ = model_.observe([this](IndicatorState state) { apply(state); });
}

LockScreenBadge::~LockScreenBadge() { model_.forget(observer_); }

QString LockScreenBadge::text(IndicatorState state) {
    switch (state) {
        case IndicatorState::recognized:
            return QStringLiteral("Blink to unlock");
        case IndicatorState::failed:
            return QStringLiteral("Enter your password");
        case IndicatorState::scanning:
        case IndicatorState::success:
            break;
    }
    // A single space rather than an empty string keeps the label's line height. Because the text
    // is never empty after the first apply, apply can tell the first text ever set from later
    // changes.
    return QStringLiteral(" ");
}

// This reads back the alpha last set by setLineOpacity, which is the fade's current value.
double LockScreenBadge::lineOpacity() const { return line_->palette().color(QPalette::WindowText).alphaF(); }

void LockScreenBadge::setLineOpacity(double opacity) {
    QPalette palette = line_->palette();
    QColor white(Qt::white);
    white.setAlphaF(static_cast<float>(opacity));
    palette.setColor(QPalette::WindowText, white);
    line_->setPalette(palette);
}

void LockScreenBadge::apply(IndicatorState state) {
    const QString line = text(state);
    if (line != line_->text()) {
        // Only the first text, set during construction, appears without a fade. Any later change
        // restarts the fade from invisible, even in the middle of one.
        const bool first = line_->text().isEmpty();
        line_->setText(line);
        if (!first) {
            lineFade_->stop();
            setLineOpacity(0);
            lineFade_->start();
        }
    }
    glyph_->setState(state);
    glyph_->setTint(tintFor(state));
}
