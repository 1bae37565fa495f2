/*
 * Keeps the settings and statuses the interface shows, reading them from the store and the
 * environment, and tells observers the name of each field whenever update sees a new value. start
 * builds the verifier and its companion components on the global pool, then hands them to the
 * state on the main queue. Every hop back to the main queue first locks the weak self_ pointer, so
 * work that returns after the state is gone does nothing. A self-rescheduling main-queue timer
 * rereads the statuses, setters announce and then write their value to the defaults store, and
 * savePassword checks the password off the main queue and answers on it.
 */
#include "app/core/AppState.h"

#include <algorithm>
#include <chrono>

#include "app/core/Dispatch.h"
#include "app/core/VeyraError.h"
#include "app/face/Verifier.h"
#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/prompts/AdminPromptFiller.h"
#include "app/store/Log.h"
#include "app/store/SecretStore.h"
#include "app/store/Store.h"

namespace {

// Keys under which the setters write to the defaults store; the two prompt keys and
// didSetUpLoginKey are also read back here through setting.
constexpr const char* lockScreenKey = "lockScreenEnabled";
constexpr const char* menuBarIconKey = "menuBarIconShown";
constexpr const char* adminPromptKey = "adminPromptEnabled";
constexpr const char* keychainPromptKey = "keychainPromptEnabled";
constexpr const char* didSetUpLoginKey = "didSetUpLogin";

// Status stays fresh every second while a window shows it, and every 30 s
// otherwise, so a permission granted elsewhere shows up soon enough.
constexpr auto tickInterval = std::chrono::milliseconds(1000);
// With a 1000 ms tick, 30 ticks make the quiet 30 s refresh: tick refreshes when ticks_ is a
// multiple of 30, so at ticks 30, 60, 90 and so on.
constexpr long quietTicks = 30;

// An empty optional, meaning no stored value, gives the fallback, so a first launch sees the
// defaults passed by the caller.
bool setting(const char* key, bool fallback) { return Store::defaults().boolean(key).value_or(fallback); }

// A failed save is only logged; the field in memory already holds the new value, so what the
// interface shows and what is stored can differ until a later write succeeds.
void writeSetting(const char* key, bool value) {
    if (const auto error = Store::defaults().setBoolean(key, value))
        log("cannot save the setting " + std::string(key) + ": " + error->description());
}

}  // namespace

// Reads every published field once so the first window shows real values; nothing is announced
// because no observer can exist yet.
AppState::AppState(Environment environment) : env_(std::move(environment)) {
    faces_ = Store::loadFaces();
    password_ = env_.passwordState();
    passwordRejected_ = Store::passwordRejected();
    accessibility_ = env_.accessibilityTrusted();
    camera_ = env_.cameraStatus();
    sudo_ = env_.sudoStatus();
    restartUnlock_ = env_.restartUnlockStatus();
    openAtLogin_ = env_.loginItemEnabled();
    lockScreenEnabled_ = Store::lockScreenEnabled();
    menuBarIconShown_ = Store::menuBarIconShown();
    adminPromptEnabled_ = setting(adminPromptKey, false);
    keychainPromptEnabled_ = setting(keychainPromptKey, false);
}

AppState::~AppState() = default;

// Only a real change is stored and announced, so a refresh that finds nothing new wakes no
// observer; T needs operator==.
template <typename T>
void AppState::update(T& field, T value, std::string_view name) {
    if (field == value) return;
    field = std::move(value);
    announce(name);
}

void AppState::announce(std::string_view field) {
    // An observer may add observers (a window building its new page) or
    // forget some (a page going away): the tokens are taken first, those
    // added meanwhile hear the next change, those forgotten are skipped, and
    // each is called from a copy.
    std::vector<int> tokens;
    tokens.reserve(observers_.size());
    for (const Observer& observer : observers_) tokens.push_back(observer.token);
    for (const int token : tokens) {
        // The entry is looked up by token each time because the previous callback may have added
        // or erased observers, which can invalidate any iterator kept across calls.
        const auto entry = std::find_if(observers_.begin(), observers_.end(),
                                        [token](const Observer& observer) { return observer.token == token; });
        if (entry == observers_.end()) continue;
        // Copied so the callback stays alive even if it forgets its own entry, which erases the
        // vector element and would otherwise destroy the function while it runs.
        const auto changed = entry->changed;
        changed(field);
    }
}

// Tokens start at 1 and only grow, so a forgotten token is not handed out again.
int AppState::observe(std::function<void(std::string_view)> changed) {
    const int token = nextToken_++;
    observers_.push_back({token, std::move(changed)});
    return token;
}

// Forgetting a token that is unknown or already forgotten changes nothing.
void AppState::forget(int token) {
    std::erase_if(observers_, [token](const Observer& observer) { return observer.token == token; });
}

// The value is written even when it equals the current one; only the announcement is skipped then.
void AppState::setLockScreenEnabled(bool on) {
    update(lockScreenEnabled_, on, "lockScreenEnabled");
    writeSetting(lockScreenKey, on);
}
void AppState::setMenuBarIconShown(bool on) {
    update(menuBarIconShown_, on, "menuBarIconShown");
    writeSetting(menuBarIconKey, on);
}
void AppState::setAdminPromptEnabled(bool on) {
    update(adminPromptEnabled_, on, "adminPromptEnabled");
    writeSetting(adminPromptKey, on);
}
void AppState::setKeychainPromptEnabled(bool on) {
    update(keychainPromptEnabled_, on, "keychainPromptEnabled");
    writeSetting(keychainPromptKey, on);
}
void AppState::setPage(Page page) { update(page_, page, "page"); }
void AppState::setSetupAlternate(bool on) { update(setupAlternate_, on, "setupAlternate"); }
void AppState::setNewLookName(std::string name) { update(newLookName_, std::move(name), "newLookName"); }

void AppState::start() {
    if (started_) return;
    started_ = true;
    // No process activity is needed here: Linux does not throttle a
    // background application while the screen is locked.
    if (env_.startRestartArming) env_.startRestartArming();

    // All posted work holds self_ only weakly; it reaches the state through the locked pointer and
    // stops if the state is gone.
    std::weak_ptr<AppState*> weak = self_;
    // Copies of the factories are captured instead of env_, so work on the pool never touches the
    // state's members.
    Dispatch::global([weak, makeVerifier = env_.makeVerifier, startComponents = env_.startComponents,
                      makeUnlocker = env_.makeUnlocker, makeFiller = env_.makeFiller] {
        struct Made {
            std::unique_ptr<Verifier> verifier;
            std::shared_ptr<void> components;
            std::shared_ptr<LockScreenUnlocker> unlocker;
            std::shared_ptr<AdminPromptFiller> filler;
        };
        // Shared so the hop to the main queue can be copied.
        auto made = std::make_shared<Made>();
        // Only VeyraError is caught, and only from making the verifier and starting the
        // components; the unlocker and filler are made outside this try.
        try {
            made->verifier = makeVerifier();
            if (startComponents) made->components = startComponents(*made->verifier);
        } catch (const VeyraError& error) {
            log("cannot start: " + error.description());
            // Marks the start as failed so starting() turns false, and announces "verifier" while
            // verifier() is still null.
            Dispatch::main([weak] {
                const auto self = weak.lock();
                if (!self) return;
                (*self)->startFailed_ = true;
                (*self)->announce("verifier");
            });
            return;
        }
        if (makeUnlocker) made->unlocker = makeUnlocker(*made->verifier);
        if (makeFiller) made->filler = makeFiller(*made->verifier);
        // The unlocker and filler are started before the state takes ownership; if the state is
        // gone, everything made here is released with the last copy of made.
        Dispatch::main([weak, made] {
            const auto self = weak.lock();
            if (!self) return;
            if (made->unlocker) made->unlocker->start();
            if (made->filler) made->filler->start();
            (*self)->verifier_ = std::move(made->verifier);
            (*self)->components_ = std::move(made->components);
            (*self)->unlocker_ = std::move(made->unlocker);
            (*self)->filler_ = std::move(made->filler);
            log("Veyra started");
            (*self)->announce("verifier");
        });
    });

    // Camera access is requested only once a main face is enrolled and the user has not answered
    // yet; whatever the answer, refresh rereads the status from the system.
    if (!faces_.primary.empty() && camera_ == CameraAuthorization::notDetermined && env_.requestCameraAccess) {
        env_.requestCameraAccess([weak](bool) {
            Dispatch::main([weak] {
                if (const auto self = weak.lock()) (*self)->refresh();
            });
        });
    }

    // The login item is registered once, at the first start; turned off
    // later, it stays off.
    if (!setting(didSetUpLoginKey, false)) {
        // The flag is written before registering, so a failed registration is not retried on later
        // starts.
        writeSetting(didSetUpLoginKey, true);
        setOpenAtLogin(true);
    }

    // The first tick comes one second after start, and each tick schedules the next, so a single
    // chain of ticks runs.
    Dispatch::afterOnMain(tickInterval, [weak] {
        if (const auto self = weak.lock()) (*self)->tick();
    });
}

void AppState::tick() {
    ++ticks_;
    // windowShowing may be empty and is then treated as false; with no titled window, refresh runs
    // only on every 30th tick.
    if ((env_.windowShowing && env_.windowShowing()) || ticks_ % quietTicks == 0) refresh();
    std::weak_ptr<AppState*> weak = self_;
    Dispatch::afterOnMain(tickInterval, [weak] {
        if (const auto self = weak.lock()) (*self)->tick();
    });
}

// Each field is compared and announced on its own, so observers hear one name per changed field,
// in this order.
void AppState::refresh() {
    update(faces_, Store::loadFaces(), "faces");
    update(password_, env_.passwordState(), "password");
    update(passwordRejected_, Store::passwordRejected(), "passwordRejected");
    update(accessibility_, env_.accessibilityTrusted(), "accessibility");
    update(camera_, env_.cameraStatus(), "camera");
    update(sudo_, env_.sudoStatus(), "sudo");
    update(restartUnlock_, env_.restartUnlockStatus(), "restartUnlock");
}

// The first failing check wins: with no camera access and no password the text is "Needs camera
// access".
std::string AppState::statusText() const {
    if (faces_.primary.empty()) return "Set up your face to start";
    if (camera_ != CameraAuthorization::authorized) return "Needs camera access";
    if (password_ == PasswordState::missing) return "Needs your password";
    if (password_ == PasswordState::unreadable) return "Enter your password again";
    if (passwordRejected_) return "Enter your password again";
    if (!accessibility_) return "Needs Accessibility access";
    if (!lockScreenEnabled_) return "Lock screen unlock is off";
    return "On";
}

// Unlike statusText, ignores lockScreenEnabled_, so the state can be ready while the text reads
// "Lock screen unlock is off".
bool AppState::isReady() const {
    return !faces_.primary.empty() && camera_ == CameraAuthorization::authorized && password_ == PasswordState::saved &&
           !passwordRejected_ && accessibility_;
}

// The field takes what the system reports after the attempt, not on, so a failed change leaves the
// old value showing.
void AppState::setOpenAtLogin(bool on) {
    if (const std::optional<std::string> error = env_.setLoginItem(on)) log("open at login: " + *error);
    update(openAtLogin_, env_.loginItemEnabled(), "openAtLogin");
}

// Starts from the stored faces rather than faces_, which can be up to 30 s old; alternate adds a
// look under newLookName_, otherwise the main enrolment is replaced.
void AppState::saveFaces(std::vector<Embedding> embeddings, bool alternate) {
    Faces faces = Store::loadFaces();
    if (alternate)
        faces.addLook(newLookName_, std::move(embeddings));
    else
        faces.replacePrimary(std::move(embeddings));
    writeFaces(faces);
}

void AppState::deleteLook(const Uuid& id) {
    Faces faces = Store::loadFaces();
    faces.removeLook(id);
    writeFaces(faces);
}

// A failed save is only logged; refresh then reloads from the store, so faces_ shows what was
// actually saved.
void AppState::writeFaces(const Faces& faces) {
    if (const std::optional<VeyraError> error = Store::saveFaces(faces))
        log("cannot save faces: " + error->description());
    refresh();
}

void AppState::savePassword(std::string password, std::function<void(std::optional<std::string>)> answer) {
    std::weak_ptr<AppState*> weak = self_;
    Dispatch::global([weak, password = std::move(password), answer = std::move(answer), check = env_.checkLoginPassword,
                      save = env_.savePassword,
                      refused = "That is not the login password for " + env_.userName() + "."]() mutable {
        std::optional<std::string> error;
        // check returns an optional bool and only an explicit true passes, so a check that cannot
        // decide counts as a refusal.
        if (check(password) != true)
            error = refused;
        else if (const std::int32_t status = save(password); status != 0)
            error = "Keychain error " + std::to_string(status) + ".";
        // The password is wiped before answering, whichever branch ran.
        wipeSecret(password);
        Dispatch::main([weak, answer = std::move(answer), error = std::move(error)] {
            const auto self = weak.lock();
            if (!self) return;
            (*self)->refresh();
            answer(error);
        });
    });
}
