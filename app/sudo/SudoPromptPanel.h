#pragma once

#include <QLabel>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include "app/lockscreen/EyeGlyph.h"
#include "app/lockscreen/IndicatorModel.h"
#include "app/sudo/SudoPrompt.h"

// The floating prompt's window: a small card at the top centre of the
// screen with the eye at the left, a headline that follows the model's
// state, and the reason below it. It floats above other windows and never
// takes the keyboard focus, so typing goes on in the terminal that asked.
class SudoPromptPanel : public QWidget {
public:
    static constexpr int panelWidth = 340;
    static constexpr int panelHeight = 76;
    // Below the top edge of the screen's free area.
    static constexpr int topGap = 10;

    SudoPromptPanel(SudoPrompt::Texts texts, IndicatorModel& model);
    ~SudoPromptPanel() override;
    SudoPromptPanel(const SudoPromptPanel&) = delete;
    SudoPromptPanel& operator=(const SudoPromptPanel&) = delete;

    // The top-left corner on a screen whose free area is `available`.
    static QPoint placement(const QRect& available);

    QString headline() const { return headline_->text(); }
    QString reason() const { return reason_->text(); }
    const EyeGlyph& glyph() const { return *glyph_; }

    // Makes SudoPrompt show this panel from now on. Main thread, once the
    // application object exists.
    static void install();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void apply(IndicatorState state);

    SudoPrompt::Texts texts_;
    IndicatorModel& model_;
    int observer_ = 0;
    EyeGlyph* glyph_;
    QLabel* headline_;
    QLabel* reason_;
};
