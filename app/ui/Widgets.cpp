/*
 * Factory functions for the label styles the windows share; each returns a new QLabel that is
 * owned by `parent`, or unowned when `parent` is null.
 */
#include "app/ui/Widgets.h"

#include <QFontDatabase>

QLabel* Widgets::title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // Scales the inherited size, so a 10 pt default becomes a 16 pt title.
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    label->setObjectName("title");
    return label;
}

QLabel* Widgets::text(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Plain text keeps strings containing angle brackets from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* Widgets::command(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Selectable by mouse and keyboard, so the person can copy the command by hand.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setFrameShape(QFrame::StyledPanel);
    label->setMargin(8);
    label->setObjectName("command");
    return label;
}

QLabel* Widgets::caption(const QString& text, QWidget* parent) {
    auto* label = Widgets::text(text, parent);
    QPalette palette = label->palette();
    // Builds on text() and swaps in the palette's placeholder colour, giving a dimmer caption that
    // follows the theme.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}
