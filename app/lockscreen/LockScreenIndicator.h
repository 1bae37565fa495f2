#pragma once

#include <QPoint>
#include <QRect>
#include <functional>
#include <memory>

#include "app/lockscreen/Indicator.h"
#include "app/lockscreen/IndicatorModel.h"

class QPropertyAnimation;
class QWidget;

// The badge over the lock screen while a check runs: a small borderless
// window, made on the first show and kept for the life of the process,
// faded in and out. It never takes the keyboard focus or a click, so what
// the owner types still goes to the locker.
class LockScreenIndicator : public Indicator {
public:
    static constexpr int width = 220;
    static constexpr int height = 170;
    // The badge's lower edge sits this far above the middle of the screen,
    // clear of the locker's password field below it.
    static constexpr int aboveMiddle = 10;
    static constexpr int fadeMilliseconds = 200;

    // Lifts the window over the locker, once per window; the platform's
    // moveAboveLockScreen unless a test counts the calls.
    using Lift = std::function<bool(QWidget&)>;

    LockScreenIndicator();
    explicit LockScreenIndicator(Lift lift);
    ~LockScreenIndicator() override;
    LockScreenIndicator(const LockScreenIndicator&) = delete;
    LockScreenIndicator& operator=(const LockScreenIndicator&) = delete;

    void show(IndicatorState state) override;
    void hide() override;

    // The window's top-left corner on a screen whose frame is `screen`.
    static QPoint placement(const QRect& screen);

    // Main queue only.
    IndicatorModel& model();
    QWidget* window() const;
    long generation() const;

private:
    struct State;
    static void showNow(State& s, IndicatorState state);
    static void hideNow(State& s);
    static void fade(State& s, double to, std::function<void()> done);

    // Shared with the work queued on the main queue, which finds it gone
    // rather than dangling if the indicator goes first.
    std::shared_ptr<State> state_;
};
