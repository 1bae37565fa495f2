#pragma once

#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/core/Clock.h"
#include "app/prompts/AccessibilityGuide.h"

// The guide's window: a rounded card in the middle of the screen with the
// step's two lines and, for the one step Veyra can do itself, a button. It
// floats above other windows on every workspace.
class AccessibilityGuidePanel : public QWidget {
public:
    static constexpr int panelWidth = 360;
    static constexpr double cornerRadius = 28;

    explicit AccessibilityGuidePanel(std::function<void()> turnOn);

    void showStep(AccessibilityGuide::Step step);

    // The top-left corner on a screen whose free area is `available`.
    static QPoint placement(const QRect& available, const QSize& size);

    QString title() const { return title_->text(); }
    QString detail() const { return detail_->text(); }
    QPushButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    QLabel* detail_;
    QPushButton* button_;
};

// The guide as the setup flow uses it (main thread only): one at a time,
// over this platform's desktop and the process's clock.
namespace AccessibilityHelper {
void show();
void hide();
// The same guide over another desktop and clock.
void show(std::shared_ptr<AccessibilitySystem> system, const Clock& clock);
// The window while it is up, else nullptr.
AccessibilityGuidePanel* panel();
bool isOpen();
}  // namespace AccessibilityHelper
