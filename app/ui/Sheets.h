#pragma once

#include <QDialog>
#include <string>

class AppState;

// The sheets that install or remove an integration through a command the
// person runs in a terminal. Each closes itself once the refreshed status
// shows the change; switching sudo on goes on to a live check of sudo.
namespace Sheets {

// Null when the bundle has no installation script to name.
QDialog* sudo(AppState& state, bool enable, QWidget* parent);
QDialog* restart(AppState& state, bool enable, QWidget* parent);
// The same with the command given.
QDialog* sudo(AppState& state, bool enable, const std::string& command, QWidget* parent);
QDialog* restart(AppState& state, bool enable, const std::string& command, QWidget* parent);

}  // namespace Sheets
