#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/IntegrationStatus.h"
#include "app/face/CameraDevice.h"
#include "app/face/FaceSample.h"
#include "app/store/Faces.h"
#include "app/store/Password.h"

class AdminPromptFiller;
class LockScreenUnlocker;
class Verifier;

// The application's one state object: every setting and status the
// interface shows, and the long-running components it starts and owns for
// the life of the process. Lives on the main queue; every change of a
// published field is announced to the observers with the field's name.
class AppState {
public:
    struct Page {
        enum class Kind { setup, settings, restartHelp };
        Kind kind = Kind::settings;
        bool canGoBack = false;  // setup only
        bool operator==(const Page&) const = default;
    };

    // What the state reads and asks of the rest of the system; the
    // application's own comes from the platform, tests give fakes.
    struct Environment {
        std::function<PasswordState()> passwordState;
        std::function<bool()> accessibilityTrusted;
        std::function<CameraAuthorization()> cameraStatus;
        std::function<void(std::function<void(bool granted)>)> requestCameraAccess;
        std::function<IntegrationStatus()> sudoStatus;
        std::function<IntegrationStatus()> restartUnlockStatus;
        std::function<bool()> loginItemEnabled;
        // Registers or unregisters the login item; the failure, if any.
        std::function<std::optional<std::string>(bool on)> setLoginItem;
        std::function<std::optional<bool>(const std::string&)> checkLoginPassword;
        std::function<std::int32_t(const std::string&)> savePassword;
        std::function<std::string()> userName;
        // Builds the components off the main queue; throws VeyraError. The
        // returned object keeps the components alive with the state.
        std::function<std::unique_ptr<Verifier>()> makeVerifier;
        std::function<std::shared_ptr<void>(Verifier&)> startComponents;
        // Made off the main queue with the verifier, started on it.
        std::function<std::shared_ptr<LockScreenUnlocker>(Verifier&)> makeUnlocker;
        // The password pop-up filler, made and started the same way.
        std::function<std::shared_ptr<AdminPromptFiller>(Verifier&)> makeFiller;
        // Whether a titled application window is showing.
        std::function<bool()> windowShowing;
        // Starts keeping the restart helper armed; empty where nothing
        // arms it.
        std::function<void()> startRestartArming;
    };

    explicit AppState(Environment environment);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The application's instance, on this platform's environment. Main queue.
    static AppState& shared();

    // Published fields.
    const Faces& faces() const { return faces_; }
    PasswordState password() const { return password_; }
    bool passwordRejected() const { return passwordRejected_; }
    bool accessibility() const { return accessibility_; }
    CameraAuthorization camera() const { return camera_; }
    IntegrationStatus sudo() const { return sudo_; }
    IntegrationStatus restartUnlock() const { return restartUnlock_; }
    bool openAtLogin() const { return openAtLogin_; }
    bool lockScreenEnabled() const { return lockScreenEnabled_; }
    bool menuBarIconShown() const { return menuBarIconShown_; }
    bool adminPromptEnabled() const { return adminPromptEnabled_; }
    bool keychainPromptEnabled() const { return keychainPromptEnabled_; }
    const Page& page() const { return page_; }
    bool setupAlternate() const { return setupAlternate_; }
    const std::string& newLookName() const { return newLookName_; }

    // Each stores the value and then writes it under its settings key.
    void setLockScreenEnabled(bool on);
    void setMenuBarIconShown(bool on);
    void setAdminPromptEnabled(bool on);
    void setKeychainPromptEnabled(bool on);
    void setPage(Page page);
    void setSetupAlternate(bool on);
    void setNewLookName(std::string name);

    // Called with the name of each published field that changed. The token
    // is for forget: whatever the observer reaches into must forget it before
    // it goes. An observer may forget itself or another while it is told;
    // one forgotten that way is not called afterwards.
    int observe(std::function<void(std::string_view field)> changed);
    void forget(int token);
    // How many observe; a window or page gone must leave none behind.
    std::size_t observerCount() const { return observers_.size(); }

    // Starts the components and the status timer. Once, on the main queue.
    void start();
    // Rereads every status field.
    void refresh();

    std::string statusText() const;
    bool isReady() const;

    void setOpenAtLogin(bool on);
    // Stores a new enrolment: the main one, or a new look named newLookName.
    void saveFaces(std::vector<Embedding> embeddings, bool alternate);
    void deleteLook(const Uuid& id);
    // Saves the password once the system accepts it as the login password.
    // The check may take seconds (a wrong password is answered late on
    // purpose), so it runs off the main queue; `answer` gets, on the main
    // queue, the sentence to show when it is refused or the save fails. Not
    // called once the state is gone.
    void savePassword(std::string password, std::function<void(std::optional<std::string> error)> answer);

    // The verifier, once start-up has made it; "verifier" is announced when
    // it is made, or when making it failed.
    Verifier* verifier() const { return verifier_.get(); }
    // Started, and the verifier is still being made (the face models load).
    bool starting() const { return started_ && !verifier_ && !startFailed_; }
    LockScreenUnlocker* unlocker() const { return unlocker_.get(); }
    AdminPromptFiller* filler() const { return filler_.get(); }

private:
    void announce(std::string_view field);
    void writeFaces(const Faces& faces);
    void tick();
    template <typename T>
    void update(T& field, T value, std::string_view name);

    Environment env_;
    Faces faces_;
    PasswordState password_ = PasswordState::missing;
    bool passwordRejected_ = false;
    bool accessibility_ = false;
    CameraAuthorization camera_ = CameraAuthorization::notDetermined;
    IntegrationStatus sudo_ = IntegrationStatus::off;
    IntegrationStatus restartUnlock_ = IntegrationStatus::off;
    bool openAtLogin_ = false;
    bool lockScreenEnabled_ = true;
    bool menuBarIconShown_ = true;
    bool adminPromptEnabled_ = false;
    bool keychainPromptEnabled_ = false;
    Page page_;
    bool setupAlternate_ = false;
    std::string newLookName_;

    std::unique_ptr<Verifier> verifier_;
    std::shared_ptr<void> components_;
    std::shared_ptr<LockScreenUnlocker> unlocker_;
    std::shared_ptr<AdminPromptFiller> filler_;
    struct Observer {
        int token;
        std::function<void(std::string_view)> changed;
    };
    std::vector<Observer> observers_;
    int nextToken_ = 1;
    long ticks_ = 0;
    bool started_ = false;
    bool startFailed_ = false;
    // Work posted to other queues holds this, so it can tell whether the
    // state still exists when it comes back.
    std::shared_ptr<AppState*> self_ = std::make_shared<AppState*>(this);
};
