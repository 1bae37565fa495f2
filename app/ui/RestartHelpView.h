#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/restart/RestartDiagnostics.h"

class AppState;
class QLabel;
class QPushButton;
class QVBoxLayout;

// Why unlock after a restart would not work now, and one button per fix:
// "Run Diagnostics" gathers everything off the main thread and lists the
// problems; the common fixes stay listed below. Main thread.
class RestartHelpView : public QWidget {
public:
    struct Actions {
        // Blocks: the problems as they are now. Run off the main thread.
        std::function<std::vector<RestartDiagnostics::Problem>()> diagnose;
        // After each run, so arming is tried again at once.
        std::function<void()> retryArming;
        std::function<void()> setUpHelper;
        std::function<void()> lockNow;
        std::function<void()> reportBug;
    };

    RestartHelpView(AppState& state, Actions actions, QWidget* parent = nullptr);
    ~RestartHelpView() override;

    void runDiagnostics();
    void apply(RestartDiagnostics::Fix fix);
    bool running() const { return running_; }

    static QString fixTitle(RestartDiagnostics::Fix fix);

private:
    void showProblems(const std::vector<RestartDiagnostics::Problem>& problems);

    AppState& state_;
    Actions actions_;
    QPushButton* run_;
    QLabel* heading_;
    QLabel* summary_;
    QVBoxLayout* rows_;
    bool running_ = false;
    std::shared_ptr<RestartHelpView*> alive_ = std::make_shared<RestartHelpView*>(this);
};
