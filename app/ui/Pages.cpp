#include "app/ui/Pages.h"

#include <QApplication>

#include "app/ui/BugReport.h"
#include "app/ui/SettingsView.h"
#include "app/ui/Sheets.h"
#include "app/update/Updater.h"

QWidget* Pages::make(const AppState::Page& page, AppState& state, Updater& updater) {
    switch (page.kind) {
        case AppState::Page::Kind::settings:
        default: {
            SettingsView::Actions actions;
            Updater* source = &updater;
            actions.reportBug = [source] { BugReport::open(BugReport::environment(source->currentVersion())); };
            actions.quit = [] { QApplication::quit(); };
            AppState* s = &state;
            actions.sudoSheet = [s](bool enable, QWidget* parent) { return Sheets::sudo(*s, enable, parent); };
            actions.restartSheet = [s](bool enable, QWidget* parent) { return Sheets::restart(*s, enable, parent); };
            return new SettingsView(state, updater, std::move(actions));
        }
    }
}
