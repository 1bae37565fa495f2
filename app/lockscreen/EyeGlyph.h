#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include "app/lockscreen/IndicatorState.h"

// An outlined eye that follows a face check: it looks around while
// scanning, holds still once the face is recognised, is crossed by a check
// mark drawn stroke by stroke on success and by a shaking cross on failure.
// Without animation it shows the same states at rest.
class EyeGlyph : public QWidget {
public:
    explicit EyeGlyph(QWidget* parent = nullptr);

    IndicatorState state() const { return state_; }
    void setState(IndicatorState state);
    void setTint(const QColor& tint);
    void setAnimated(bool animated);

    // The pose being drawn: gaze −1 (left) … 1 (right), lid 0 (shut) … 1
    // (open), markProgress 0 … 1 of the check mark, shake in pixels.
    double gaze() const { return gaze_; }
    double lid() const { return lid_; }
    double markProgress() const { return markProgress_; }
    double shake() const { return shake_; }

    QSize sizeHint() const override { return {44, 44}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void advance();

    IndicatorState state_ = IndicatorState::scanning;
    QColor tint_;
    bool animated_ = true;
    QTimer frames_;
    QElapsedTimer sinceChange_;
    double gaze_ = 0, lid_ = 1, markProgress_ = 0, shake_ = 0;
};
