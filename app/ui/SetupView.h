#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/face/EnrollModel.h"

class AppState;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class ScanRing;

// The setup flow: one page at a time, the next one chosen from the live
// state, with a history for Back; shortened when it adds a look or repairs
// a permission or the password. Ends on the settings page. Main thread.
class SetupView : public QWidget {
public:
    enum class Step { welcome, camera, accessibility, face, password, places, terminal, tryUnlock, done };
    enum class TryPhase { ready, locked, worked, failed, lockFailed };

    // What the flow asks of the rest of the system.
    struct Services {
        EnrollModel::RequestAccess requestCameraAccess;
        EnrollModel::FindEnroll findEnroll;
        // Whether the face models are still loading: an enrolment started
        // meanwhile waits for them, and hears "verifier" when they are in.
        std::function<bool()> modelsLoading;
        std::function<void()> showAccessibilityHelper;
        std::function<void()> openCameraSettings;
        // The commands that switch an integration on or off, if the bundle
        // has them.
        std::function<std::optional<std::string>(bool enable)> sudoCommand;
        std::function<std::optional<std::string>(bool enable)> restartCommand;
        std::function<void()> openTerminal;
        // Locks the session now; false when it could not.
        std::function<bool()> lockScreen;
        // Whether the session is locked; nothing when the system cannot say.
        std::function<std::optional<bool>()> screenLocked;
        // Makes the sudo check's page, which calls `finish` to move on.
        std::function<QWidget*(std::function<void()> finish)> sudoCheck;
    };

    SetupView(AppState& state, bool canGoBack, Services services, QWidget* parent = nullptr);
    ~SetupView() override;

    Step step() const { return step_; }
    const std::vector<Step>& history() const { return history_; }
    bool backOffered() const;
    QWidget* page() const { return page_; }
    EnrollModel* enrollModel() const { return enroll_.get(); }
    TryPhase tryPhase() const { return tryPhase_; }

    // The page's buttons, as a click does them.
    void continueFrom();
    void back();
    void choosePlaces(bool lockScreen, bool admin, bool sudo, bool restart);

    // The rules between pages, from the live state.
    Step firstStep() const;
    std::optional<Step> permissionStep() const;
    Step afterPermissions() const;
    Step nextAfterFace() const;
    std::vector<std::string> terminalCommands(bool sudo, bool restart) const;

    static const char* name(Step step);

private:
    void go(Step step);
    void show(Step step);
    void leave();
    QWidget* build(Step step);
    QWidget* welcomePage();
    QWidget* cameraPage();
    QWidget* accessibilityPage();
    QWidget* facePage();
    QWidget* passwordPage();
    QWidget* placesPage();
    QWidget* terminalPage();
    QWidget* tryPage();
    QWidget* donePage();
    void stateChanged(std::string_view field);
    void savePassword(QLineEdit* field, QLabel* note, QPushButton* button);
    void tryIt();
    void setTryPhase(TryPhase phase);

    AppState& state_;
    bool canGoBack_;
    Services services_;
    Step step_ = Step::welcome;
    std::vector<Step> history_;
    bool fromWelcome_ = false;
    std::pair<bool, bool> terminalChoice_{false, false};
    QVBoxLayout* layout_;
    QPointer<QWidget> page_;
    // Per page: dropped when the page is left.
    std::unique_ptr<EnrollModel> enroll_;
    std::function<void(std::string_view)> pageWatch_;
    TryPhase tryPhase_ = TryPhase::ready;
    std::optional<double> trySeconds_;
    bool trySawLock_ = false;
    QTimer tryPoll_;
    int unlockedToken_ = 0;
    int stateToken_ = 0;
    // Counts the pages shown, so late work can tell its page is gone.
    int pageSerial_ = 0;
    std::shared_ptr<SetupView*> alive_ = std::make_shared<SetupView*>(this);
};
