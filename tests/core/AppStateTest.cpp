/*
 * Drives AppState through the Environment built by FakeSystem, whose callbacks read the system's
 * fields at call time, and checks what the state derives from them: the status line and readiness,
 * change notices to observers, registering the login item once, start-up success and failure, how
 * new enrolments merge into saved faces, and the password check that runs off the main queue and
 * answers on it. TempHome gives each test a fresh home, so Store and its defaults start empty.
 * Dispatch::runMain runs main-queue work on the test thread until a condition holds or a deadline
 * passes. Work that answers on the main queue only moves while it runs.
 */
#include "app/core/AppState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/core/LoginItem.h"
#include "app/core/VeyraError.h"
#include "app/face/Camera.h"
#include "app/face/FaceAnalyzer.h"
#include "app/face/Verifier.h"
#include "app/lockscreen/LockScreenUnlocker.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "tests/store/TempHome.h"
#include "tests/support/FakeCameraDevice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeFaceVision.h"
#include "tests/support/FakeLockScreenDesktop.h"

namespace {

// What the fake system answers; tests change it between refreshes.
struct FakeSystem {
    PasswordState password = PasswordState::saved;
    bool accessibility = true;
    CameraAuthorization camera = CameraAuthorization::authorized;
    bool loginItem = false;
    int loginItemCalls = 0;
    // A nullopt stands for a check that could not run; the password test expects it to be answered
    // like a rejection.
    std::optional<bool> loginPasswordAccepted = true;
    // Returned by savePassword: zero gives no error, and the nonzero case in the password test
    // comes back with the number inside the error text.
    std::int32_t saveStatus = 0;
    // Every password handed to savePassword, in order, so a test can count the saves.
    std::vector<std::string> saved;

    // The lambdas capture this, so the FakeSystem must outlive every AppState made from the
    // returned environment; the fixture member does.
    AppState::Environment environment() {
        AppState::Environment env;
        env.passwordState = [this] { return password; };
        env.accessibilityTrusted = [this] { return accessibility; };
        env.cameraStatus = [this] { return camera; };
        // Sudo and restart unlock are fixed off; no test here varies them.
        env.sudoStatus = [] { return IntegrationStatus::off; };
        env.restartUnlockStatus = [] { return IntegrationStatus::off; };
        env.loginItemEnabled = [this] { return loginItem; };
        // Flips loginItem at once and reports no error, so loginItemEnabled reads back whatever
        // was last set and loginItemCalls counts every attempt.
        env.setLoginItem = [this](bool on) -> std::optional<std::string> {
            ++loginItemCalls;
            loginItem = on;
            return std::nullopt;
        };
        env.checkLoginPassword = [this](const std::string&) { return loginPasswordAccepted; };
        env.savePassword = [this](const std::string& p) {
            saved.push_back(p);
            return saveStatus;
        };
        env.userName = [] { return std::string("ada"); };
        // Every start fails unless a test replaces makeVerifier, which is what the failed-start
        // test relies on.
        env.makeVerifier = []() -> std::unique_ptr<Verifier> { throw VeyraError("the camera models are missing"); };
        return env;
    }
};

class AppStateTest : public TempHome {
protected:
    // One primary embedding is enough for the state to count as enrolled; saveFaces gives a false
    // value on success, hence ASSERT_FALSE.
    void enrol() {
        Faces faces;
        faces.primary = {{1, 0}};
        ASSERT_FALSE(Store::saveFaces(faces));
    }
    std::string logText() {
        // An empty sync returns only after all log work queued before it has run, so every line
        // written so far is in the file before it is read.
        logQueue().sync([] {});
        return read(Store::logURL());
    }
    FakeSystem system;
};

TEST_F(AppStateTest, StatusLineAndReadinessFollowTheFirstThingMissing) {
    struct Case {
        const char* name;
        bool enrolled;
        CameraAuthorization camera;
        PasswordState password;
        bool rejected, accessibility, lockScreen;
        const char* text;
        bool ready;
    };
    using C = CameraAuthorization;
    using P = PasswordState;
    // Each row meets every requirement that ranks above its subject, which shows the order of
    // checks: "camera not asked" also lacks a password yet shows the camera text, and "no
    // password" is also rejected yet shows the missing-password text. "lock screen off" is the
    // only row that is ready while not showing On.
    const std::vector<Case> cases{
        {"nothing enrolled", false, C::authorized, P::saved, false, true, true, "Set up your face to start", false},
        {"camera refused", true, C::denied, P::saved, false, true, true, "Needs camera access", false},
        {"camera not asked", true, C::notDetermined, P::missing, false, true, true, "Needs camera access", false},
        {"no password", true, C::authorized, P::missing, true, true, true, "Needs your password", false},
        {"unreadable password", true, C::authorized, P::unreadable, false, true, true, "Enter your password again",
         false},
        {"rejected password", true, C::authorized, P::saved, true, true, true, "Enter your password again", false},
        {"cannot type", true, C::authorized, P::saved, false, false, true, "Needs Accessibility access", false},
        {"lock screen off", true, C::authorized, P::saved, false, true, false, "Lock screen unlock is off", true},
        {"all set", true, C::authorized, P::saved, false, true, true, "On", true},
    };
    for (const Case& c : cases) {
        // Removing both folders drops what earlier rows stored, so each case starts with no faces
        // and no defaults.
        std::filesystem::remove_all(home / ".local");
        std::filesystem::remove_all(home / ".config");
        if (c.enrolled) enrol();
        if (c.rejected) {
            // The rejection flag is read from the stored defaults, not the environment, so it must
            // be written before AppState is built.
            ASSERT_FALSE(Store::defaults().setBoolean("passwordRejected", true));
        }
        system.camera = c.camera;
        system.password = c.password;
        system.accessibility = c.accessibility;
        AppState state(system.environment());
        state.setLockScreenEnabled(c.lockScreen);
        EXPECT_EQ(state.statusText(), c.text) << c.name;
        EXPECT_EQ(state.isReady(), c.ready) << c.name;
    }
}

TEST_F(AppStateTest, RefreshAnnouncesOnlyWhatChanged) {
    AppState state(system.environment());
    std::vector<std::string> changed;
    state.observe([&](std::string_view field) { changed.emplace_back(field); });
    state.refresh();
    // Construction already read the same values, so the first refresh finds nothing new to
    // announce.
    EXPECT_TRUE(changed.empty());
    system.accessibility = false;
    enrol();
    state.refresh();
    // Only the two fields that changed are announced, faces before accessibility; the camera and
    // password stayed the same and stay silent.
    EXPECT_EQ(changed, (std::vector<std::string>{"faces", "accessibility"}));
    EXPECT_EQ(state.faces().primary.size(), 1u);
}

TEST_F(AppStateTest, RegistersTheLoginItemOnceAndNeverAgainAfterTheUserTurnedItOff) {
    {
        AppState first(system.environment());
        first.start();
        EXPECT_TRUE(first.openAtLogin());
        first.setOpenAtLogin(false);
        EXPECT_FALSE(first.openAtLogin());
    }
    AppState second(system.environment());
    second.start();
    EXPECT_FALSE(second.openAtLogin());
    // The stored didSetUpLogin flag keeps the second start from registering again; had it
    // registered, openAtLogin would have read true.
    EXPECT_EQ(system.loginItemCalls, 2);
    EXPECT_EQ(Store::defaults().boolean("didSetUpLogin"), true);
}

TEST_F(AppStateTest, AFailedStartIsLoggedAndLeavesNoComponents) {
    // Creates the log folder so the failure line has a place to be written.
    std::filesystem::create_directories(Store::logURL().parent_path());
    AppState state(system.environment());
    EXPECT_FALSE(state.starting());
    bool announced = false;
    // The verifier notice comes even when making it failed, which is how the test knows the
    // attempt is over.
    state.observe([&](std::string_view field) { announced = announced || field == "verifier"; });
    state.start();
    // Waits up to 10 s for the notice, running main-queue work meanwhile.
    ASSERT_TRUE(Dispatch::runMain([&] { return announced; }, std::chrono::seconds(10)));
    EXPECT_NE(logText().find("cannot start: the camera models are missing"), std::string::npos);
    EXPECT_EQ(logText().find("Veyra started"), std::string::npos);
    EXPECT_EQ(state.verifier(), nullptr);
    EXPECT_FALSE(state.starting()) << "nothing more to wait for";
}

TEST_F(AppStateTest, NewEnrolmentsReplaceOrAddLooksAndForgetLearnedViews) {
    enrol();
    Faces faces = Store::loadFaces();
    faces.addLearned({1, 0});
    faces.addConfirmed({1, 0});
    ASSERT_FALSE(Store::saveFaces(faces));

    AppState state(system.environment());
    for (int i = 1; i <= 5; ++i) {
        state.setNewLookName("look " + std::to_string(i));
        // With the flag true, each call adds a named look and leaves primary alone. Only four
        // looks are kept, so after five saves "look 1" has been dropped and "look 2" is the
        // oldest.
        state.saveFaces({{0, static_cast<float>(i)}}, true);
    }
    ASSERT_TRUE(state.faces().looks);
    ASSERT_EQ(state.faces().looks->size(), 4u);
    EXPECT_EQ(state.faces().looks->front().name, "look 2") << "the oldest dropped";
    EXPECT_EQ(state.faces().primary, (std::vector<Embedding>{{1, 0}}));
    // Saving looks also cleared the learned and confirmed views that were stored above.
    EXPECT_FALSE(state.faces().learned);
    EXPECT_FALSE(state.faces().confirmed);

    // Learned views are stored again directly through Store, to show that deleting a look drops
    // them too.
    faces = Store::loadFaces();
    faces.addLearned({1, 0});
    ASSERT_FALSE(Store::saveFaces(faces));
    state.deleteLook(state.faces().looks->front().id);
    EXPECT_EQ(state.faces().looks->size(), 3u);
    EXPECT_FALSE(state.faces().learned);

    // With the flag false, the two embeddings replace primary and the three looks stay as they
    // were.
    state.saveFaces({{0, 1}, {0, 2}}, false);
    EXPECT_EQ(state.faces().primary.size(), 2u);
    EXPECT_EQ(state.faces().looks->size(), 3u);
}

TEST_F(AppStateTest, SavesOnlyTheLoginPassword) {
    struct Case {
        const char* name;
        std::optional<bool> accepted;
        std::int32_t status;
        std::optional<std::string> answer;
        std::size_t saves;
    };
    // A check that could not run gets the same answer as a wrong password, and neither saves. A
    // refused save still counts as one save attempt, and its status number appears in the error.
    const std::vector<Case> cases{
        {"accepted and saved", true, 0, std::nullopt, 1},
        {"not the login password", false, 0, "That is not the login password for ada.", 0},
        {"the check could not run", std::nullopt, 0, "That is not the login password for ada.", 0},
        {"the keyring refused", true, -25308, "Keychain error -25308.", 1},
    };
    for (const Case& c : cases) {
        system.saved.clear();
        system.loginPasswordAccepted = c.accepted;
        system.saveStatus = c.status;
        AppState state(system.environment());
        // The outer optional is set once the callback runs and the inner one is the error, so a
        // callback with no error can be told apart from no callback.
        std::optional<std::optional<std::string>> answer;
        state.savePassword("secret", [&](std::optional<std::string> error) { answer = std::move(error); });
        ASSERT_TRUE(Dispatch::runMain([&] { return answer.has_value(); }, std::chrono::seconds(10))) << c.name;
        EXPECT_EQ(*answer, c.answer) << c.name;
        EXPECT_EQ(system.saved, std::vector<std::string>(c.saves, "secret")) << c.name;
    }
}

// The login password check takes its time on purpose when the password is
// wrong; the main queue must go on meanwhile, and hear the verdict there.
TEST_F(AppStateTest, ThePasswordCheckRunsOffTheMainQueueAndAnswersOnIt) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::thread::id checkedOn;
    AppState::Environment env = system.environment();
    // Blocks on the condition variable until the test releases it, and notes the thread it ran on.
    env.checkLoginPassword = [&](const std::string&) -> std::optional<bool> {
        std::unique_lock lock(mutex);
        checkedOn = std::this_thread::get_id();
        released.wait(lock, [&] { return release; });
        return true;
    };
    {
        AppState state(env);
        std::optional<std::thread::id> answeredOn;
        state.savePassword("secret", [&](std::optional<std::string> error) {
            EXPECT_EQ(error, std::nullopt);
            answeredOn = std::this_thread::get_id();
        });
        bool mainRan = false;
        // If the check held the main queue, this block could not run until the check ended, and
        // runMain would time out.
        Dispatch::main([&] { mainRan = true; });
        ASSERT_TRUE(Dispatch::runMain([&] { return mainRan; }, std::chrono::seconds(5)))
            << "the main queue waited for the check";
        // The check is still held, so no verdict can have arrived yet.
        EXPECT_FALSE(answeredOn);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        ASSERT_TRUE(Dispatch::runMain([&] { return answeredOn.has_value(); }, std::chrono::seconds(10)));
        EXPECT_EQ(*answeredOn, std::this_thread::get_id()) << "the verdict comes on the main queue";
        // The check ran on a different thread from the one running main work.
        EXPECT_NE(checkedOn, std::this_thread::get_id());
        EXPECT_EQ(system.saved, std::vector<std::string>{"secret"});
    }

    // Gone before the verdict: nothing is told, nothing breaks.
    std::atomic<bool> checked = false;
    // The sleep keeps the check running after the AppState below has been destroyed.
    env.checkLoginPassword = [&](const std::string&) -> std::optional<bool> {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        checked = true;
        return false;
    };
    bool told = false;
    auto gone = std::make_unique<AppState>(env);
    gone->savePassword("secret", [&](std::optional<std::string>) { told = true; });
    gone.reset();
    // Waits for the check to finish, then runs main work for 200 ms more, so any verdict queued
    // for the destroyed state has had its chance to run.
    ASSERT_TRUE(Dispatch::runMain([&] { return checked.load(); }, std::chrono::seconds(10)));
    (void)Dispatch::runMain([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(told);
}

TEST_F(AppStateTest, AForgottenObserverIsNotToldAgain) {
    AppState state(system.environment());
    std::vector<std::string> heard;
    int second = 0;
    // This first observer forgets the second while it is being told, so the second never hears
    // this change.
    const int first = state.observe([&](std::string_view field) {
        heard.push_back("1 " + std::string(field));
        // Forgetting another while being told: it is skipped this time too.
        state.forget(second);
    });
    second = state.observe([&](std::string_view field) { heard.push_back("2 " + std::string(field)); });
    state.observe([&](std::string_view field) {
        heard.push_back("3 " + std::string(field));
        // Added while told: hears the next change, not this one.
        if (heard.size() < 3) state.observe([&](std::string_view f) { heard.push_back("4 " + std::string(f)); });
    });
    state.setLockScreenEnabled(false);
    // Observer 2 was skipped after it was forgotten, and observer 4, added during this notice, did
    // not hear it.
    EXPECT_EQ(heard, (std::vector<std::string>{"1 lockScreenEnabled", "3 lockScreenEnabled"}));
    heard.clear();
    state.forget(first);
    state.forget(first);  // twice is harmless
    state.setLockScreenEnabled(true);
    // Observer 1 is gone, and forgetting it twice touched nothing else; observer 4, added during
    // the first notice, now hears the change after 3.
    EXPECT_EQ(heard, (std::vector<std::string>{"3 lockScreenEnabled", "4 lockScreenEnabled"}));
}

TEST_F(AppStateTest, LoginItemEntryRunsTheProgramWithItsMarker) {
    // The program path contains a space and quotes: Exec wraps the whole path in double quotes and
    // escapes each inner quote with a backslash.
    const LoginItem item(home / "autostart/dev.veyra.app.desktop", "/opt/my \"apps\"/Veyra.app/bin/veyra");
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());
    const std::string entry = read(home / "autostart/dev.veyra.app.desktop");
    EXPECT_NE(entry.find("Exec=\"/opt/my \\\"apps\\\"/Veyra.app/bin/veyra\" --started-at-login\n"), std::string::npos)
        << entry;

    std::ofstream(home / "autostart/dev.veyra.app.desktop", std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(item.enabled()) << "hidden by the desktop's own settings";
    // Turning the item off deletes the entry file, even though it was already hidden.
    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home / "autostart/dev.veyra.app.desktop"));
    EXPECT_EQ(item.setEnabled(false), std::nullopt) << "already off";
}

}  // namespace

TEST_F(AppStateTest, StartMakesTheUnlockerWithTheVerifierAndStartsItOnTheMainQueue) {
    std::filesystem::create_directories(Store::logURL().parent_path());
    FakeClock clock;
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->isLocked = false;
    AppState::Environment env = system.environment();
    // The FaceAnalyzer below is given home, where this model file is written.
    std::ofstream(home / "FaceEmbedding.onnx") << "model";
    // The verifier is built from a scripted analyzer, a camera with an empty script, the test
    // clock and a camera status that is always authorized.
    env.makeVerifier = [&] {
        return std::make_unique<Verifier>(
            [&] { return std::make_unique<FaceAnalyzer>(home, fakeVision(std::make_shared<FakeVisionScript>())); },
            [] {
                return std::make_unique<Camera>(std::make_unique<FakeCameraDevice>(
                    FakeCameraDevice::Script{}, std::make_shared<FakeCameraDevice::Record>()));
            },
            clock, [] { return CameraAuthorization::authorized; });
    };
    Verifier* madeWith = nullptr;
    // Keeps the verifier it was handed, so the test can check that it is the one the state holds.
    env.makeUnlocker = [&](Verifier& verifier) {
        madeWith = &verifier;
        LockScreenUnlocker::Environment unlocker;
        unlocker.desktop = desktop;
        unlocker.indicator = std::make_shared<FakeIndicator>();
        return LockScreenUnlocker::make(unlocker);
    };
    AppState state(env);
    std::vector<std::string> changed;
    state.observe([&](std::string_view field) { changed.emplace_back(field); });
    state.start();
    // start returns while the verifier is still being made.
    EXPECT_TRUE(state.starting()) << "the verifier is being made";
    // Waits up to 30 s for the started line, running main-queue work meanwhile.
    ASSERT_TRUE(Dispatch::runMain([&] { return logText().find("Veyra started") != std::string::npos; },
                                  std::chrono::seconds(30)))
        << logText();
    ASSERT_NE(state.verifier(), nullptr);
    EXPECT_FALSE(state.starting());
    EXPECT_NE(std::find(changed.begin(), changed.end(), "verifier"), changed.end()) << "waiting pages hear of it";
    EXPECT_EQ(madeWith, state.verifier());
    ASSERT_NE(state.unlocker(), nullptr);
    // lockHint is read under the desktop's own mutex.
    std::lock_guard guard(desktop->mutex);
    EXPECT_TRUE(desktop->lockHint) << "started: it listens for the lock screen";
}
