#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/store/Look.h"

class AppState;
class QCheckBox;
class QDialog;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class Updater;

// The settings page: whether Veyra is ready, where the face is used, the
// sudo and restart integrations through commands in sheets, the face and
// its other looks, the application's options and the software update.
// Follows the state as it changes. Main thread.
class SettingsView : public QWidget {
public:
    struct Actions {
        // Opens the bug report.
        std::function<void()> reportBug;
        // Ends the application.
        std::function<void()> quit;
        // The settings' sheets: the sudo command, switching on (true) or off.
        std::function<QDialog*(bool enable, QWidget* parent)> sudoSheet;
        std::function<QDialog*(bool enable, QWidget* parent)> restartSheet;
        // The live face test; nothing where there is no verifier.
        std::function<QDialog*(QWidget* parent)> testSheet;
    };

    SettingsView(AppState& state, Updater& updater, Actions actions, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The sheet or alert on screen, for tests.
    QDialog* sheet() const { return sheet_; }

    // What the controls do, as a person's click does it.
    void openSetup(bool alternate);
    void nameLook(const QString& typed);
    void askToDelete(const Look& look);
    void setKeychainToggle(bool on);
    void setSudoToggle(bool on);
    void setRestartToggle(bool on);

private:
    void sync();
    void syncLooks();
    QDialog* present(QDialog* dialog);

    AppState& state_;
    Actions actions_;
    QPointer<QDialog> sheet_;
    QLabel* status_;
    QPushButton* finishSetup_;
    QWidget* eye_;
    QCheckBox* lockScreen_;
    QCheckBox* admin_;
    QCheckBox* keychain_;
    QCheckBox* sudo_;
    QWidget* sudoOutdated_;
    QCheckBox* restart_;
    QWidget* restartOutdated_;
    QPushButton* faceButton_;
    QPushButton* test_;
    QGridLayout* looks_;
    QCheckBox* openAtLogin_;
    QCheckBox* menuBarIcon_;
    QLabel* footer_;
    int stateToken_ = 0;
};
