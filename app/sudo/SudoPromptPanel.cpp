/*
 * Draws the sudo prompt as a Qt window. QtPanel wraps a SudoPromptPanel in the SudoPrompt::Panel
 * interface, so SudoPrompt's show builds and shows one and its reset closes and deletes it;
 * install registers that maker. The constructor lays out the eye and two labels, puts the card at
 * the top centre of the primary screen, applies the model's current state and then follows its
 * changes. The model must outlive the panel, whose destructor stops observing it.
 */
#include "app/sudo/SudoPromptPanel.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <memory>

namespace {

constexpr int kMargin = 14;
constexpr int kGlyphSide = 44;
constexpr double kCornerRadius = 16;

// Only success and failed get fixed colours; the other states take the palette's window text
// colour, like the headline.
QColor tintFor(IndicatorState state, const QPalette& palette) {
    switch (state) {
        case IndicatorState::success:
            return QColor(52, 168, 83);
        case IndicatorState::failed:
            return QColor(217, 48, 37);
        default:
            return palette.color(QPalette::WindowText);
    }
}

// Owns the widget; destruction closes it first, and the unique_ptr then deletes it, whose
// destructor stops observing the model.
class QtPanel : public SudoPrompt::Panel {
public:
    QtPanel(const SudoPrompt::Texts& texts, IndicatorModel& model)
        : panel_(std::make_unique<SudoPromptPanel>(texts, model)) {
        panel_->show();
    }
    ~QtPanel() override { panel_->close(); }

private:
    std::unique_ptr<SudoPromptPanel> panel_;
};

}  // namespace

// A null parent makes it a top-level window; Tool, WindowDoesNotAcceptFocus and
// WA_ShowWithoutActivating together keep the focus where it was.
SudoPromptPanel::SudoPromptPanel(SudoPrompt::Texts texts, IndicatorModel& model)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      texts_(std::move(texts)),
      model_(model),
      glyph_(new EyeGlyph(this)),
      headline_(new QLabel(this)),
      reason_(new QLabel(this)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Lets the corners outside the rounded rectangle drawn in paintEvent stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(panelWidth, panelHeight);

    glyph_->setFixedSize(kGlyphSide, kGlyphSide);
    QFont headlineFont = headline_->font();
    headlineFont.setBold(true);
    headline_->setFont(headlineFont);
    // One line, cut with an ellipsis: a long application name must not push
    // the card out of shape.
    const int textWidth = panelWidth - 3 * kMargin - kGlyphSide;
    // The text gets 340 − 3·14 − 44 = 254 pixels: the left margin, the gap after the glyph and the
    // right margin come off the width, along with the glyph.
    reason_->setText(
        reason_->fontMetrics().elidedText(QString::fromStdString(texts_.reason), Qt::ElideRight, textWidth));
    QPalette dimmed = reason_->palette();
    dimmed.setColor(QPalette::WindowText, dimmed.color(QPalette::PlaceholderText));
    reason_->setPalette(dimmed);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // The stretches above and below centre the two lines vertically, which is why the row has no
    // top or bottom margin.
    lines->addStretch();
    lines->addWidget(headline_);
    lines->addWidget(reason_);
    lines->addStretch();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kMargin, 0, kMargin, 0);
    row->setSpacing(kMargin);
    row->addWidget(glyph_);
    row->addLayout(lines, 1);

    // Without a primary screen the window keeps the position Qt gives it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) move(placement(screen->availableGeometry()));
    apply(model_.state());
    // The returned id is what the destructor hands to forget; the callback holds this, so it must
    // not run after destruction.
    observer_ = model_.observe([this](IndicatorState state) { apply(state); });
}

SudoPromptPanel::~SudoPromptPanel() { model_.forget(observer_); }

QPoint SudoPromptPanel::placement(const QRect& available) {
    // Example: a free area at (0, 25) with width 1440 gives x = 0 + 720 − 170 = 550 and y = 25 +
    // 10 = 35.
    return {available.x() + available.width() / 2 - panelWidth / 2, available.y() + topGap};
}

void SudoPromptPanel::apply(IndicatorState state) {
    headline_->setText(QString::fromStdString(SudoPrompt::headline(state, texts_)));
    glyph_->setState(state);
    glyph_->setTint(tintFor(state, palette()));
}

void SudoPromptPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor surface = palette().color(QPalette::Window);
    surface.setAlpha(240);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlpha(40);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(surface);
    // Moving in by half a pixel puts the one-pixel border on whole pixels inside the widget
    // instead of half outside it.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
}

// SudoPrompt::usePanels makes the change on the main queue, so a show posted before this call may
// still get no panel.
void SudoPromptPanel::install() {
    SudoPrompt::usePanels(
        [](const SudoPrompt::Texts& texts, IndicatorModel& model) -> std::unique_ptr<SudoPrompt::Panel> {
            return std::make_unique<QtPanel>(texts, model);
        });
}
