#pragma once

#include <QWidget>

// The settings form's decorative ground: a soft wash of the palette's
// highlight from the top corner fading into the window colour. Draws only;
// takes no input of its own.
class WindowBackdrop : public QWidget {
public:
    explicit WindowBackdrop(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
