#pragma once

#include <QWidget>

#include "app/core/AppState.h"

class Updater;

// The main window's pages: the setup flow, the settings, the restart help.
namespace Pages {

QWidget* make(const AppState::Page& page, AppState& state, Updater& updater);

}  // namespace Pages
