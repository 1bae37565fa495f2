/*
 * Shows the guide as a floating card and drives it from a timer. AccessibilityHelper keeps at most
 * one Shown, which holds the desktop, the guide over it, the panel and the timer. Each tick runs
 * guide.update, and the view it returns decides the panel's fate: everything closes, the panel
 * hides while no step is known, or the panel is filled with the step's texts and shown. The
 * panel's button reaches the guide through a callback that first checks the helper is still up.
 */
#include "app/prompts/AccessibilityGuidePanel.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kMargin = 20;

}  // namespace

AccessibilityGuidePanel::AccessibilityGuidePanel(std::function<void()> turnOn)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      title_(new QLabel(this)),
      detail_(new QLabel(this)),
      button_(new QPushButton(this)) {
    // Without a translucent background, the square window would show around the rounded card that
    // paintEvent draws.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(panelWidth);

    QFont titleFont = title_->font();
    titleFont.setPointSize(13);
    title_->setFont(titleFont);
    title_->setWordWrap(true);
    QFont detailFont = detail_->font();
    detailFont.setPointSize(12);
    detail_->setFont(detailFont);
    detail_->setWordWrap(true);
    // A command to copy into a terminal.
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette quiet = detail_->palette();
    // The placeholder colour gives the second line its quieter look.
    quiet.setColor(QPalette::WindowText, quiet.color(QPalette::PlaceholderText));
    detail_->setPalette(quiet);
    connect(button_, &QPushButton::clicked, this, [turnOn = std::move(turnOn)] { turnOn(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(8);
    column->addWidget(title_);
    column->addWidget(detail_);
    column->addSpacing(4);
    column->addWidget(button_, 0, Qt::AlignHCenter);
}

void AccessibilityGuidePanel::showStep(AccessibilityGuide::Step step) {
    const AccessibilityGuide::Texts texts = AccessibilityGuide::textsFor(step);
    title_->setText(QString::fromStdString(texts.title));
    detail_->setText(QString::fromStdString(texts.detail));
    button_->setText(QString::fromStdString(texts.button));
    button_->setToolTip(QString::fromStdString(texts.buttonTip));
    // Only steps with a button title show the button; that is turnOnBus alone.
    button_->setVisible(!texts.button.empty());
    adjustSize();
    // The size is fixed after the wrapped text is laid out, so the centring uses the real height.
    // With no primary screen the panel stays where it was.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) move(placement(screen->availableGeometry(), size()));
}

// For example, a free area of 0,0 1920×1080 and a 360×200 panel give a top-left of (780, 440).
// Integer division drops any odd pixel.
QPoint AccessibilityGuidePanel::placement(const QRect& available, const QSize& size) {
    return {available.x() + (available.width() - size.width()) / 2,
            available.y() + (available.height() - size.height()) / 2};
}

void AccessibilityGuidePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel border on pixel centres, so the window's edge does not
    // clip it.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The window's own colour under a light blue tint, so it reads as
    // Veyra's and not as another program's dialog.
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRoundedRect(card, cornerRadius, cornerRadius);
    QColor tint(10, 132, 255);
    tint.setAlphaF(0.12);
    QColor border(10, 132, 255);
    border.setAlphaF(0.45);
    painter.setBrush(tint);
    painter.setPen(QPen(border, 1));
    painter.drawRoundedRect(card, cornerRadius, cornerRadius);
}

namespace AccessibilityHelper {

namespace {

struct Shown {
    std::shared_ptr<AccessibilitySystem> system;
    AccessibilityGuide guide;
    std::unique_ptr<AccessibilityGuidePanel> panel;
    std::unique_ptr<QTimer> timer;

    // system is declared before guide, so it is set first. The guide's reference then binds to the
    // object this Shown keeps alive.
    Shown(std::shared_ptr<AccessibilitySystem> s, const Clock& clock) : system(std::move(s)), guide(*system, clock) {}
};

std::unique_ptr<Shown> shown;

void update() {
    if (!shown) return;
    const AccessibilityGuide::View view = shown->guide.update();
    if (!view.open) {
        // hide destroys shown, so nothing may touch it after this.
        hide();
        return;
    }
    if (!view.step) {
        // Kept for when something turns up to explain.
        shown->panel->hide();
        return;
    }
    shown->panel->showStep(*view.step);
    shown->panel->show();
}

}  // namespace

void show(std::shared_ptr<AccessibilitySystem> system, const Clock& clock) {
    hide();
    shown = std::make_unique<Shown>(std::move(system), clock);
    shown->guide.show();
    // The guide stays when the switch fails, so the user can press again;
    // success shows at the next look.
    shown->panel = std::make_unique<AccessibilityGuidePanel>([] {
        // The panel can outlive shown until its deferred deletion runs. The callback therefore
        // reads shown at click time rather than holding it.
        if (shown) shown->guide.turnOn();
    });
    shown->timer = std::make_unique<QTimer>();
    // 0.1 s becomes 100 ms.
    shown->timer->setInterval(static_cast<int>(AccessibilityGuide::interval * 1000));
    QObject::connect(shown->timer.get(), &QTimer::timeout, [] { update(); });
    shown->timer->start();
}

void show() { show(platformAccessibilitySystem(), systemClock()); }

void hide() {
    if (!shown) return;
    // Out of the timer's own signal before it goes.
    std::unique_ptr<Shown> going = std::move(shown);
    going->timer->stop();
    going->panel->hide();
    // Handing both objects to Qt's deferred deletion keeps the timer from being destroyed inside
    // its own timeout, since hide is reached from update.
    going->timer.release()->deleteLater();
    going->panel.release()->deleteLater();
}

AccessibilityGuidePanel* panel() { return shown ? shown->panel.get() : nullptr; }

bool isOpen() { return shown != nullptr; }

}  // namespace AccessibilityHelper
