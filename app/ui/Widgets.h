#pragma once

#include <QLabel>
#include <QString>

// The page elements every window shares: a large title, a wrapped text, a
// command shown as selectable monospaced text.
namespace Widgets {

QLabel* title(const QString& text, QWidget* parent = nullptr);
QLabel* text(const QString& text, QWidget* parent = nullptr);
QLabel* command(const QString& text, QWidget* parent = nullptr);
QLabel* caption(const QString& text, QWidget* parent = nullptr);

}  // namespace Widgets
