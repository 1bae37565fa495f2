#pragma once

#include <QWidget>

#include "app/core/AppState.h"
#include "app/ui/SetupView.h"

class Updater;

// The main window's pages: the setup flow, the settings, the restart help.
namespace Pages {

QWidget* make(const AppState::Page& page, AppState& state, Updater& updater);
// What the setup flow asks of this system.
SetupView::Services setupServices(AppState& state);

}  // namespace Pages
