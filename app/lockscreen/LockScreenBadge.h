#pragma once

#include <QLabel>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include "app/lockscreen/EyeGlyph.h"
#include "app/lockscreen/IndicatorModel.h"

// What the lock-screen window shows: the eye above one line of text, both
// following the model, with a soft shadow so they read on any locker.
class LockScreenBadge : public QWidget {
public:
    static constexpr int glyphSide = 84;
    static constexpr int spacing = 12;
    static constexpr int fontPixels = 15;
    static constexpr int lineFadeMilliseconds = 250;

    explicit LockScreenBadge(IndicatorModel& model, QWidget* parent = nullptr);
    ~LockScreenBadge() override;
    LockScreenBadge(const LockScreenBadge&) = delete;
    LockScreenBadge& operator=(const LockScreenBadge&) = delete;

    // The line under the eye for each state. The states without words keep a
    // single space, so the line keeps its height and the eye does not jump.
    static QString text(IndicatorState state);

    QString text() const { return line_->text(); }
    const EyeGlyph& glyph() const { return *glyph_; }
    const QLabel& line() const { return *line_; }
    // 0 … 1 while a new line fades in.
    double lineOpacity() const;

private:
    void apply(IndicatorState state);
    void setLineOpacity(double opacity);

    IndicatorModel& model_;
    int observer_ = 0;
    EyeGlyph* glyph_;
    QLabel* line_;
    QVariantAnimation* lineFade_ = nullptr;
};
