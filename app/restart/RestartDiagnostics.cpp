/*
 * Gathers a Snapshot of everything unlock after a restart depends on through an Environment of
 * callbacks, turns it into Problems, and renders those as a terminal report or a one-line log
 * entry. run reads each check once. Only when problems finds nothing, the owner is unlocked at the
 * console and a password is saved does it send a real arm request, and a refusal is explained by
 * the helper's latest journal line. problems reports setup faults first and holds back what the
 * arm test found until none remain. diagnoseFromTerminal chains these and turns the result into an
 * exit status.
 */
#include "app/restart/RestartDiagnostics.h"

#include <cstdio>
#include <system_error>

#include "app/store/Password.h"
#include "app/store/SecretStore.h"
#include "app/store/Store.h"

namespace fs = std::filesystem;

namespace RestartDiagnostics {
namespace {

// The separator goes in only once text is non-empty, so {"a","b"} with ", " gives "a, b", and a
// leading empty part puts no separator before the next part.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// A copy of the saved password that is wiped however the run leaves.
struct SavedPassword {
    std::optional<std::string> text;
    // The password is read once here and wiped by the destructor on every way out of run,
    // including an exception from a later check; copying is deleted so no second instance escapes
    // the wipe.
    explicit SavedPassword(const Environment& environment) : text(environment.readPassword()) {}
    ~SavedPassword() {
        if (text) wipeSecret(*text);
    }
    SavedPassword(const SavedPassword&) = delete;
    SavedPassword& operator=(const SavedPassword&) = delete;
};

}  // namespace

Snapshot run(bool lockScreenEnabled, const std::optional<std::string>& setupNeeds, const Environment& env) {
    Snapshot snapshot;
    std::error_code error;
    // With the error_code overload a file that cannot be checked counts as missing; only its name
    // is kept, e.g. "veyra-restart-helper" for the helper's full path.
    for (const fs::path& file : env.installation.files())
        if (!fs::exists(file, error)) snapshot.missingFiles.push_back(file.filename().string());
    // Only Status::on counts as trusting; off and outdated both leave this false.
    snapshot.helperTrustsApp = env.status() == RestartUnlock::Status::on;
    snapshot.background = env.background();
    snapshot.helperRunning = env.helperRunning();
    snapshot.openAtLogin = env.openAtLogin();
    snapshot.lockScreenEnabled = lockScreenEnabled;
    snapshot.setupNeeds = setupNeeds;

    const SavedPassword password(env);
    // With no saved password the field stays empty, and an empty answer from the checker is kept
    // as is; problems treats both as no problem.
    if (password.text) snapshot.passwordIsLoginPassword = env.checkLoginPassword(*password.text);
    snapshot.faceCheckPending = env.faceCheckPending();
    // Exit status 0 means disk encryption is on; a tool that could not run returns a non-zero
    // status and reads as off.
    snapshot.fileVaultOn = env.tool(diskEncryptionTool, {"isactive"}).status == 0;
    snapshot.authRestartSupported =
        env.tool(diskEncryptionTool, {"supportsauthrestart"}).output.find("true") != std::string::npos;
    const std::optional<bool> onConsole = env.unlockedOnConsole();
    // An empty answer means no logind and is reported as a problem; a known false only keeps the
    // arm test below from running.
    snapshot.sessionManagerRunning = onConsole.has_value();

    // Only a machine that looks ready is asked for real: the helper's
    // refusal then says something the snapshot could not.
    const std::string user = env.userName();
    // armTest is still notTried and loginStepArmed false here, so problems sees only the setup
    // checks; onConsole == true fails both for an empty optional and for false.
    if (problems(snapshot, user).empty() && onConsole == true && password.text) {
        // Taken before sending, so the journal query below covers the helper's lines about this
        // very request.
        const auto asked = env.now();
        std::string request = RestartUnlock::armRequest(user, *password.text);
        const bool ok = env.send(request);
        // The request text holds the password, so it is wiped as soon as send returns.
        wipeSecret(request);
        snapshot.armTest = ok ? ArmTest{ArmTest::Kind::armed, std::nullopt}
                              : ArmTest{ArmTest::Kind::refused, lastHelperLine(asked, env)};
    }
    // Read after the arm test, so it shows whether that arm reached the login right.
    snapshot.loginStepArmed = env.loginStepArmed();
    return snapshot;
}

// Checks run in a fixed order, most basic first; the helper checks depend on its files being
// there, so missing files are not also reported as "needs an update" or "not running".
std::vector<Problem> problems(const Snapshot& s, const std::string& user) {
    std::vector<Problem> found;
    const bool filesThere = s.missingFiles.empty();
    if (!filesThere)
        found.push_back(
            {"The restart helper is missing",
             "Some of its files are gone: " + joined(s.missingFiles, ", ") + ". Set it up again in a terminal.",
             Fix::setUpHelper});
    if (filesThere && !s.helperTrustsApp)
        found.push_back(
            {"The restart helper needs an update",
             "It still trusts an older copy of Veyra, so it ignores this one. This happens after an update.",
             Fix::setUpHelper});
    if (filesThere && s.background == ServiceStatus::requiresApproval)
        found.push_back({"The system stops the restart helper",
                         "Its socket unit is masked in systemd. Unmask it, then set the helper up again.",
                         Fix::openLoginItems});
    // Exclusive with the check above: a masked unit is reported as such, any other unit that is
    // not running as needing setup again.
    if (filesThere && s.background != ServiceStatus::requiresApproval && !s.helperRunning)
        found.push_back({"The restart helper is not running",
                         "Its files are there, but the system did not start it. Setting it up again starts it.",
                         Fix::setUpHelper});
    if (!s.sessionManagerRunning)
        found.push_back({"No login manager answers",
                         "Neither systemd-logind nor elogind runs, so nobody can tell who sits at the computer.",
                         Fix::reportBug});
    if (s.openAtLogin == ServiceStatus::requiresApproval)
        found.push_back({"Veyra is not allowed to open at login",
                         "Turn its autostart entry on. After a restart it has to be there to look for your face.",
                         Fix::openLoginItems});
    // notRegistered and notFound both land here; requiresApproval is caught above, so there is at
    // most one open-at-login problem.
    if (s.openAtLogin != ServiceStatus::enabled && s.openAtLogin != ServiceStatus::requiresApproval)
        found.push_back({"Open at login is off", "After a restart Veyra has to open by itself to look for your face.",
                         Fix::turnOnOpenAtLogin});
    if (!s.lockScreenEnabled)
        found.push_back({"Lock screen unlock is off",
                         "After a restart Veyra checks your face on the lock screen, so this has to be on.",
                         Fix::turnOnLockScreen});
    if (s.setupNeeds) found.push_back({"Setup is not finished", *s.setupNeeds + ".", Fix::finishSetup});
    // Compares the optional with false: empty (no password saved, or unknown) adds nothing, only a
    // definite no does.
    if (s.passwordIsLoginPassword == false)
        found.push_back({"The saved password is out of date",
                         "It is not the login password for " + user + " anymore. Enter the new one.",
                         Fix::enterPassword});
    if (s.faceCheckPending)
        found.push_back({"The face check after the last restart has not passed",
                         "Lock your computer and unlock it with your face. Then it can get ready for the next restart.",
                         Fix::lockNow});
    if (s.fileVaultOn && !s.authRestartSupported)
        found.push_back({"This computer cannot skip the disk encryption screen",
                         "Linux says this computer does not support an unlocked restart. Veyra cannot change that.",
                         Fix::reportBug});
    // The arm test's findings are reported only when no setup problem is; run also skips the test
    // then, so its kind is still notTried.
    if (!found.empty()) return found;

    // What only the real attempt can tell.
    if (s.armTest.kind == ArmTest::Kind::refused)
        found.push_back({"The restart helper said no", refusalDetail(s.armTest.reason, user), Fix::reportBug});
    if (s.armTest.kind == ArmTest::Kind::armed && !s.loginStepArmed)
        found.push_back({"The login screen did not change",
                         "The helper said it was ready, but the login screen still asks for your password. Set the "
                         "helper up again.",
                         Fix::setUpHelper});
    return found;
}

std::string refusalDetail(const std::optional<std::string>& reason, const std::string& user) {
    if (!reason) return "It left no reason in the log. Report a bug, the report includes the app log.";
    // A substring match on the helper's own line picks this one known refusal; any other reason is
    // shown verbatim.
    if (reason->find("filevault skip FAILED") != std::string::npos)
        return "Linux would not get disk encryption ready to skip. Check that " + user +
               " can unlock the encrypted disk with their password.";
    return "Its last log line: " + *reason;
}

std::optional<std::string> lastHelperLine(std::string_view journal) {
    std::size_t end = journal.size();
    while (end > 0) {
        // Walks lines from the end; for "x\nveyra restart: ok\n" the first line tried is the empty
        // one after the last line feed, then the helper's line gives " ok", keeping the space
        // after the prefix.
        const std::size_t start = journal.rfind('\n', end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = journal.substr(from, end - from);
        if (const std::size_t at = line.find(helperPrefix); at != std::string_view::npos)
            return std::string(line.substr(at + helperPrefix.size()));
        // No line feed left means the first line has just been checked.
        if (start == std::string_view::npos) break;
        end = start;
    }
    return std::nullopt;
}

std::optional<std::string> lastHelperLine(std::chrono::system_clock::time_point since, const Environment& env) {
    // Five seconds of slack before the request: asked 3 s ago gives "--since -8s", and only the
    // helper's identifier is read.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env.now() - since).count() + 5;
    const ToolResult journal =
        env.tool(journalTool, {"--since", "-" + std::to_string(seconds) + "s", "--identifier", "veyra-restart-helper",
                               "--output", "short", "--no-pager", "--quiet"});
    return lastHelperLine(journal.output);
}

std::string fixText(Fix fix, const std::optional<std::string>& setupCommand) {
    switch (fix) {
        case Fix::setUpHelper:
            // The command follows a line feed; report indents it under the fix.
            if (setupCommand) return "Set the helper up in a terminal:\n" + *setupCommand;
            return "This copy of Veyra lacks the helper's files; install a complete build, then set the helper up.";
        case Fix::openLoginItems:
            return std::string("In a terminal: sudo systemctl unmask ") + std::string(RestartUnlock::socketUnitName);
        case Fix::turnOnOpenAtLogin:
            return "Turn on Open at login in Veyra's settings.";
        case Fix::turnOnLockScreen:
            return "Turn on Unlock the lock screen in Veyra's settings.";
        case Fix::finishSetup:
            return "Finish the setup in Veyra's window.";
        case Fix::enterPassword:
            return "Enter your new login password in Veyra's settings.";
        case Fix::lockNow:
            return "Lock the screen (loginctl lock-session) and unlock it with your face.";
        case Fix::openSettings:
            return "Open Veyra's settings.";
        case Fix::reportBug:
            return "Report a bug from Veyra's menu; the report includes the app log.";
    }
    // Reached only for a value outside the enum; it gives an empty text.
    return {};
}

std::string report(const std::vector<Problem>& problems, const std::optional<std::string>& setupCommand) {
    if (problems.empty()) return "No Problems Found\nEverything checks out, and Veyra is ready for the next restart.\n";
    std::string text =
        problems.size() == 1 ? std::string("1 Problem Found\n") : std::to_string(problems.size()) + " Problems Found\n";
    for (const Problem& problem : problems) {
        text += "\n" + problem.title + "\n  " + problem.detail + "\n";
        std::string fix = fixText(problem.fix, setupCommand);
        // Each line feed becomes "\n  " so continuation lines align with the first; the search
        // resumes at at + 3, just past the inserted spaces, so nothing inserted is scanned again.
        for (std::size_t at = fix.find('\n'); at != std::string::npos; at = fix.find('\n', at + 3))
            fix.replace(at, 1, "\n  ");
        text += "  " + fix + "\n";
    }
    return text;
}

std::string logLine(const std::vector<Problem>& problems) {
    std::vector<std::string> titles;
    for (const Problem& problem : problems) titles.push_back(problem.title);
    // With no problems the line reads "restart diagnostics: no problems".
    return "restart diagnostics: " + (titles.empty() ? std::string("no problems") : joined(titles, "; "));
}

Snapshot run(bool lockScreenEnabled, const std::optional<std::string>& setupNeeds) {
    return run(lockScreenEnabled, setupNeeds, platformEnvironment());
}

int diagnoseFromTerminal() {
    // The setup's own words for what it still needs, as the status line
    // says them.
    std::optional<std::string> setupNeeds;
    // The face is checked first, so a user with neither face nor password sees only the face
    // sentence; problems adds the full stop.
    if (Store::loadFaces().primary.empty())
        setupNeeds = "Set up your face to start";
    else if (Store::passwordState(Store::passwordStatus()) != PasswordState::saved)
        setupNeeds = "Needs your password";
    const std::vector<Problem> found = problems(run(Store::lockScreenEnabled(), setupNeeds), Store::userName());
    std::fputs(report(found, RestartUnlock::command(true)).c_str(), stdout);
    // Exit status 0 only when the report found nothing, 1 otherwise.
    return found.empty() ? 0 : 1;
}

}  // namespace RestartDiagnostics
