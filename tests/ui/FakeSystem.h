/*
 * Stands in for the system queries and actions an AppState makes. The public fields are answers a
 * test sets, and environment() returns callbacks that read them when called, not when built, so a
 * field changed between refreshes shows at the next one. setLoginItem writes back into loginItem,
 * and savePassword writes into saved and password. Every callback holds this, so it may only run
 * while the FakeSystem lives.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/AppState.h"
#include "app/core/VeyraError.h"
#include "app/face/Verifier.h"

namespace UiTest {

// What the state reads of the system, as the test says; changed between
// refreshes.
struct FakeSystem {
    PasswordState password = PasswordState::saved;
    bool accessibility = true;
    CameraAuthorization camera = CameraAuthorization::authorized;
    IntegrationStatus sudo = IntegrationStatus::off;
    IntegrationStatus restart = IntegrationStatus::off;
    bool loginItem = false;
    std::optional<bool> loginPasswordAccepted = true;
    std::vector<std::string> saved;
    // Runs inside the login password check, off the main queue, as PAM
    // would take its time there.
    std::function<void()> checking;

    AppState::Environment environment() {
        AppState::Environment env;
        env.passwordState = [this] { return password; };
        env.accessibilityTrusted = [this] { return accessibility; };
        env.cameraStatus = [this] { return camera; };
        env.requestCameraAccess = [this](std::function<void(bool)> answer) {
            // Answers at once on the calling thread, yes only when camera is authorized; camera
            // itself is left as it was.
            answer(camera == CameraAuthorization::authorized);
        };
        env.sudoStatus = [this] { return sudo; };
        env.restartUnlockStatus = [this] { return restart; };
        env.loginItemEnabled = [this] { return loginItem; };
        env.setLoginItem = [this](bool on) -> std::optional<std::string> {
            loginItem = on;
            return std::nullopt;
        };
        env.checkLoginPassword = [this](const std::string&) {
            if (checking) checking();
            return loginPasswordAccepted;
        };
        env.savePassword = [this](const std::string& p) {
            saved.push_back(p);
            password = PasswordState::saved;
            return std::int32_t{0};
        };
        env.userName = [] { return std::string("ada"); };
        // Every attempt to build a verifier throws, so a test needs its own makeVerifier to get
        // past it.
        env.makeVerifier = []() -> std::unique_ptr<Verifier> { throw VeyraError("no camera models in this test"); };
        env.windowShowing = [] { return false; };
        return env;
    }
};

}  // namespace UiTest
