#include "app/lockscreen/LockScreenIndicator.h"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include "app/core/Dispatch.h"
#include "app/lockscreen/AboveLockScreen.h"
#include "app/lockscreen/LockScreenBadge.h"
#include "app/store/Log.h"

struct LockScreenIndicator::State {
    explicit State(Lift lift) : lift(std::move(lift)) {}
    ~State() {
        // The animation belongs to the window. Widgets go on the thread that
        // made them, whichever thread lets go of the indicator last.
        if (!window) return;
        // A fade still running must not end into a state that is gone.
        QObject::disconnect(fadeDone);
        if (window->thread() == QThread::currentThread()) {
            delete window;
        } else {
            // The badge lets go of the model as it goes, so the model waits
            // for it.
            QMetaObject::invokeMethod(
                window, [window = window, keep = model] { delete window; }, Qt::QueuedConnection);
        }
    }

    Lift lift;
    // Shared only to outlive a window deleted on its own thread.
    std::shared_ptr<IndicatorModel> model = std::make_shared<IndicatorModel>(IndicatorState::scanning);
    QWidget* window = nullptr;
    QPropertyAnimation* fade = nullptr;
    QMetaObject::Connection fadeDone;
    long generation = 0;
};

LockScreenIndicator::LockScreenIndicator() : LockScreenIndicator(moveAboveLockScreen) {}

LockScreenIndicator::LockScreenIndicator(Lift lift) : state_(std::make_shared<State>(std::move(lift))) {}

LockScreenIndicator::~LockScreenIndicator() = default;

void LockScreenIndicator::show(IndicatorState state) {
    Dispatch::main([weak = std::weak_ptr<State>(state_), state] {
        if (const auto s = weak.lock()) showNow(*s, state);
    });
}

void LockScreenIndicator::hide() {
    Dispatch::main([weak = std::weak_ptr<State>(state_)] {
        if (const auto s = weak.lock()) hideNow(*s);
    });
}

QPoint LockScreenIndicator::placement(const QRect& screen) {
    const QPoint middle(screen.x() + screen.width() / 2, screen.y() + screen.height() / 2);
    return {middle.x() - width / 2, middle.y() - aboveMiddle - height};
}

IndicatorModel& LockScreenIndicator::model() { return *state_->model; }
QWidget* LockScreenIndicator::window() const { return state_->window; }
long LockScreenIndicator::generation() const { return state_->generation; }

void LockScreenIndicator::showNow(State& s, IndicatorState state) {
    ++s.generation;
    s.model->setState(state);
    if (!s.window) {
        // Floats over everything, outside the window manager's care, and
        // lets every key and click through to the locker beneath.
        auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint |
                                                Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                                                Qt::WindowTransparentForInput | Qt::BypassWindowManagerHint);
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_TranslucentBackground);
        window->setAttribute(Qt::WA_TransparentForMouseEvents);
        window->setFocusPolicy(Qt::NoFocus);
        window->setFixedSize(width, height);
        window->setWindowOpacity(0);
        auto* content = new QVBoxLayout(window);
        content->setContentsMargins(0, 0, 0, 0);
        content->addWidget(new LockScreenBadge(*s.model, window));
        s.fade = new QPropertyAnimation(window, "windowOpacity", window);
        s.fade->setDuration(fadeMilliseconds);
        if (!s.lift(*window)) log("lock screen indicator: SkyLight is not available");
        s.window = window;
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) s.window->move(placement(screen->geometry()));
    s.window->show();
    s.window->raise();
    fade(s, 1, {});
}

void LockScreenIndicator::hideNow(State& s) {
    if (!s.window) return;
    const long g = ++s.generation;
    State* state = &s;
    fade(s, 0, [state, g] {
        if (state->generation == g) state->window->hide();
    });
}

void LockScreenIndicator::fade(State& s, double to, std::function<void()> done) {
    // A fade in progress gives way to the newer one, from where it stands.
    s.fade->stop();
    QObject::disconnect(s.fadeDone);
    s.fade->setStartValue(s.window->windowOpacity());
    s.fade->setEndValue(to);
    if (done) s.fadeDone = QObject::connect(s.fade, &QPropertyAnimation::finished, s.window, std::move(done));
    s.fade->start();
}
