/*
 * Turns requests into windows. Each handler first sets AppState's page and then calls bringUp_.
 * The constructor subscribes to three notifications and to the updater. Every observer captures a
 * QPointer, so it does nothing once the opener is gone. The destructor removes the notification
 * tokens. appear() decides what opens at launch.
 */
#include "app/ui/WindowOpener.h"

#include <QPointer>
#include <variant>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/ui/UiSettings.h"
#include "app/update/Updater.h"

WindowOpener::WindowOpener(AppState& state, Updater& updater, Settings defaults, bool showSettings,
                           std::function<void()> bringUp)
    : state_(state),
      updater_(updater),
      defaults_(std::move(defaults)),
      showSettings_(showSettings),
      bringUp_(std::move(bringUp)) {
    QPointer<WindowOpener> self(this);
    NotificationCenter& center = NotificationCenter::shared();
    // A setup requested by notification opens with canGoBack set; the setup opened by appear() at
    // launch does not.
    tokens_.push_back(center.observe(Notifications::veyraNeedsSetup, [self](const std::any&) {
        if (self) self->openSetup(true);
    }));
    tokens_.push_back(center.observe(Notifications::veyraShowSettings, [self](const std::any&) {
        if (!self) return;
        // A setup in progress is not abandoned for the settings.
        if (self->state_.page().kind == AppState::Page::Kind::restartHelp) self->state_.setPage({});
        self->bringUp_();
    }));
    tokens_.push_back(center.observe(Notifications::veyraShowRestartHelp, [self](const std::any&) {
        if (!self) return;
        self->state_.setPage({AppState::Page::Kind::restartHelp, false});
        self->bringUp_();
    }));
    // The updater keeps this observer after the opener is destroyed, which is why it checks self
    // first.
    updater_.observe([self] {
        if (self) self->updaterChanged();
    });
}

WindowOpener::~WindowOpener() {
    for (int token : tokens_) NotificationCenter::shared().remove(token);
}

void WindowOpener::appear() {
    if (!state_.isReady())
        openSetup(false);
    else if (showSettings_)
        bringUp_();
}

void WindowOpener::openSetup(bool canGoBack) {
    // State is refreshed and the alternate flag cleared before the page changes, so the setup
    // opens from the current status.
    state_.refresh();
    state_.setSetupAlternate(false);
    state_.setPage({AppState::Page::Kind::setup, canGoBack});
    bringUp_();
}

void WindowOpener::updaterChanged() {
    const auto* offer = std::get_if<Updater::Available>(&updater_.status());
    // Only an available update brings the window up; the other statuses are ignored here.
    if (!offer) return;
    // The version is remembered once it has been shown: with "1.4" stored, a "1.4" offer does
    // nothing, while a "1.5" offer is stored and brings the window up. The result of the write is
    // discarded.
    if (defaults_.text(UiSettings::shownUpdate) == offer->update.version) return;
    (void)defaults_.setText(UiSettings::shownUpdate, offer->update.version);
    bringUp_();
}
