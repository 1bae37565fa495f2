#pragma once

#include <QWidget>

class QFormLayout;
class Updater;

// The "Software Update" section of the settings window: the installed
// version, what the updater is doing with the button that fits, the last
// failure, and the automatic-check setting. Follows the updater's status as
// it changes. Main thread.
class UpdateSection : public QWidget {
public:
    explicit UpdateSection(Updater& updater, QWidget* parent = nullptr);

private:
    void rebuild();

    Updater& updater_;
    QFormLayout* form_;
};
