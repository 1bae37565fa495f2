// The restart diagnostics: the problems a snapshot shows and their order,
// the run on a fake system (when the helper is really asked, and what its log
// says), and the report `veyra diagnose-restart` prints.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/restart/RestartDiagnostics.h"

namespace {

namespace fs = std::filesystem;
using namespace RestartDiagnostics;

// A snapshot of a machine where everything is in place.
Snapshot ready() {
    // The "nothing wrong" case expects no problems from this snapshot, so every field left at its
    // default, such as sessionManagerRunning, fileVaultOn and armTest, must already read as fine.
    Snapshot s;
    s.helperTrustsApp = true;
    s.background = ServiceStatus::enabled;
    s.helperRunning = true;
    s.openAtLogin = ServiceStatus::enabled;
    s.lockScreenEnabled = true;
    s.passwordIsLoginPassword = true;
    // Kept true so that a case setting armTest to armed reports nothing unless it also clears this
    // field.
    s.loginStepArmed = true;
    return s;
}

// Comparing titles alone checks which problems appear and in what order; the detail texts are
// checked once, in DetailsNameWhatIsWrongAndTheFix.
std::vector<std::string> titles(const std::vector<Problem>& problems) {
    std::vector<std::string> names;
    for (const Problem& problem : problems) names.push_back(problem.title);
    return names;
}

// The exact titles problems() writes; a change of wording there must be made here too.
const std::string missing = "The restart helper is missing";
const std::string needsUpdate = "The restart helper needs an update";
const std::string stopped = "The system stops the restart helper";
const std::string notRunning = "The restart helper is not running";
const std::string noLogind = "No login manager answers";
const std::string notAllowed = "Veyra is not allowed to open at login";
const std::string openAtLoginOff = "Open at login is off";
const std::string lockScreenOff = "Lock screen unlock is off";
const std::string setupUnfinished = "Setup is not finished";
const std::string passwordOld = "The saved password is out of date";
const std::string faceCheckOwed = "The face check after the last restart has not passed";
const std::string cannotSkip = "This computer cannot skip the disk encryption screen";
const std::string saidNo = "The restart helper said no";
const std::string loginUnchanged = "The login screen did not change";

// Every case starts from ready() and changes only what it names, so the expected list holds just
// the problems that change causes, in the order problems() gives them.
TEST(RestartDiagnosticsProblems, EachConditionItsProblemInOrder) {
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> change;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"nothing wrong", [](Snapshot&) {}, {}},
        {"files missing hide every other helper problem",
         [](Snapshot& s) {
             // With a file missing, the untrusted app, the service awaiting approval and the
             // stopped helper add nothing: only the missing title is reported.
             s.missingFiles = {"veyra-restart-helper"};
             s.helperTrustsApp = false;
             s.background = ServiceStatus::requiresApproval;
             s.helperRunning = false;
         },
         {missing}},
        {"an older build trusted", [](Snapshot& s) { s.helperTrustsApp = false; }, {needsUpdate}},
        {"the socket masked: not also 'not running'",
         [](Snapshot& s) {
             // A helper waiting for approval is also not running; only the stopped title appears,
             // not notRunning beside it.
             s.background = ServiceStatus::requiresApproval;
             s.helperRunning = false;
         },
         {stopped}},
        {"installed but not running", [](Snapshot& s) { s.helperRunning = false; }, {notRunning}},
        {"no logind", [](Snapshot& s) { s.sessionManagerRunning = false; }, {noLogind}},
        {"open at login waiting for approval",
         [](Snapshot& s) { s.openAtLogin = ServiceStatus::requiresApproval; },
         {notAllowed}},
        {"open at login not registered",
         [](Snapshot& s) { s.openAtLogin = ServiceStatus::notRegistered; },
         {openAtLoginOff}},
        {"open at login not found", [](Snapshot& s) { s.openAtLogin = ServiceStatus::notFound; }, {openAtLoginOff}},
        {"lock screen unlock off", [](Snapshot& s) { s.lockScreenEnabled = false; }, {lockScreenOff}},
        {"setup not finished", [](Snapshot& s) { s.setupNeeds = "Needs your password"; }, {setupUnfinished}},
        {"password changed", [](Snapshot& s) { s.passwordIsLoginPassword = false; }, {passwordOld}},
        {"no password saved is not an old one", [](Snapshot& s) { s.passwordIsLoginPassword.reset(); }, {}},
        {"face check owed", [](Snapshot& s) { s.faceCheckPending = true; }, {faceCheckOwed}},
        {"encrypted disk that cannot be skipped", [](Snapshot& s) { s.fileVaultOn = true; }, {cannotSkip}},
        {"encrypted disk that can", [](Snapshot& s) { s.fileVaultOn = s.authRestartSupported = true; }, {}},
        {"no encryption, whatever the tool says", [](Snapshot& s) { s.authRestartSupported = false; }, {}},
        {"the helper refused",
         [](Snapshot& s) {
             // The title is the same whatever reason the helper gave; the reason only shapes the
             // detail.
             s.armTest = {ArmTest::Kind::refused, "x"};
         },
         {saidNo}},
        {"armed but the login step unchanged",
         [](Snapshot& s) {
             // An unchanged login step counts only after the helper said it armed; with armTest
             // left untried the next case expects nothing.
             s.armTest = {ArmTest::Kind::armed, std::nullopt};
             s.loginStepArmed = false;
         },
         {loginUnchanged}},
        {"not tried says nothing of the login step", [](Snapshot& s) { s.loginStepArmed = false; }, {}},
        {"a refusal is not reported beside an earlier problem",
         [](Snapshot& s) {
             // A refusal is dropped once an earlier problem is found, since the earlier one could
             // explain it.
             s.lockScreenEnabled = false;
             s.armTest = {ArmTest::Kind::refused, std::nullopt};
         },
         {lockScreenOff}},
        {"everything wrong at once, in order",
         [](Snapshot& s) {
             // Unlike the missing-files case, an untrusted app and a stopped helper are both
             // reported here, and the refusal is left out behind the earlier problems.
             s.helperTrustsApp = false;
             s.helperRunning = false;
             s.sessionManagerRunning = false;
             s.openAtLogin = ServiceStatus::notRegistered;
             s.lockScreenEnabled = false;
             s.setupNeeds = "Set up your face to start";
             s.passwordIsLoginPassword = false;
             s.faceCheckPending = true;
             s.fileVaultOn = true;
             s.armTest = {ArmTest::Kind::refused, std::nullopt};
         },
         {needsUpdate, notRunning, noLogind, openAtLoginOff, lockScreenOff, setupUnfinished, passwordOld, faceCheckOwed,
          cannotSkip}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Snapshot s = ready();
        c.change(s);
        // "ada" is the user name that details such as the password one are written for.
        EXPECT_EQ(titles(problems(s, "ada")), c.titles);
    }
}

TEST(RestartDiagnosticsProblems, DetailsNameWhatIsWrongAndTheFix) {
    Snapshot s = ready();
    // Missing names are joined with ", " in the order given and the detail ends with a period and
    // the fix.
    s.missingFiles = {"veyra-restart-helper", "restart.requirement", "VeyraLogin.bundle"};
    s.setupNeeds = "Set up your face to start";
    s.passwordIsLoginPassword = false;
    const std::vector<Problem> found = problems(s, "ada");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (Problem{missing,
                                 "Some of its files are gone: veyra-restart-helper, restart.requirement, "
                                 "VeyraLogin.bundle. Set it up again in a terminal.",
                                 Fix::setUpHelper}));
    // The setupNeeds text is used as the detail with a period added.
    EXPECT_EQ(found[1], (Problem{setupUnfinished, "Set up your face to start.", Fix::finishSetup}));
    EXPECT_EQ(found[2], (Problem{passwordOld, "It is not the login password for ada anymore. Enter the new one.",
                                 Fix::enterPassword}));
}

// A missing reason asks for a bug report, a reason ending in "filevault skip FAILED" gets disk
// encryption advice naming the user, and any other reason is quoted after "Its last log line: "
// unchanged, which is why its leading space makes two.
TEST(RestartDiagnosticsRefusal, TheHelpersReasonSaysWhatToDo) {
    struct Case {
        std::optional<std::string> reason;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "It left no reason in the log. Report a bug, the report includes the app log."},
        {" armed for ada, filevault skip FAILED",
         "Linux would not get disk encryption ready to skip. Check that ada can unlock the encrypted disk with their "
         "password."},
        {" you logged out, disarmed", "Its last log line:  you logged out, disarmed"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusalDetail(c.reason, "ada"), c.detail);
}

TEST(RestartDiagnosticsJournal, TheLastLineOfTheHelperCounts) {
    struct Case {
        const char* name;
        std::string journal;
        std::optional<std::string> line;
    };
    // A prefix in the journal's short output form; only the text after "veyra restart:" on a line
    // is kept, with its leading space.
    const std::string host = "Dec 12 23:00:01 box veyra-restart-helper[812]: ";
    // The last line carrying the helper's tag wins even when untagged lines follow it; lines
    // without the tag, an empty journal and bare line feeds give no line at all.
    const std::vector<Case> cases = {
        {"the last of several",
         host + "veyra restart: disarmed\n" + host + "veyra restart: armed for ada, filevault skip FAILED\n",
         " armed for ada, filevault skip FAILED"},
        {"other lines after it", host + "veyra restart: disarmed\n" + host + "something else\n\n", " disarmed"},
        {"no final line feed", host + "veyra restart: face check passed", " face check passed"},
        {"none of its own", host + "starting\n", std::nullopt},
        {"nothing", "", std::nullopt},
        {"only line feeds", "\n\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lastHelperLine(c.journal), c.line);
    }
}

// A machine where the run finds nothing wrong unless a test changes it.
struct FakeMachine {
    // Set by SetUp to a fresh temporary folder holding every installed file.
    fs::path root;
    RestartUnlock::Status status = RestartUnlock::Status::on;
    bool helperRunning = true;
    // checkLoginPassword fails the test unless it is handed exactly this saved password.
    std::optional<std::string> password = std::string("secret");
    std::optional<bool> loginPassword = true;
    // Left empty, this reads as no login manager answering, as in the "no logind" case.
    std::optional<bool> onConsole = true;
    bool helperSaysOK = true;
    std::string journal;
    std::vector<std::string> sentRequests;
    std::vector<std::vector<std::string>> toolRuns;
    // The exit status of "isactive": 0 means the disk is encrypted, 1 or -1 that it is not.
    int encryptionStatus = 1;
    // The output of the other disk-encryption tool call; only "true\n" reads as supported.
    std::string supportsAuthRestart = "false\n";
    // A fixed starting time, so the journal query's "--since" offset comes out the same on every
    // run.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::hours(500000));

    Environment environment() {
        Environment env;
        env.installation = RestartUnlock::Installation::under(root);
        env.status = [this] { return status; };
        env.background = [] { return ServiceStatus::enabled; };
        env.helperRunning = [this] { return helperRunning; };
        env.openAtLogin = [] { return ServiceStatus::enabled; };
        env.readPassword = [this] { return password; };
        env.checkLoginPassword = [this](const std::string& p) -> std::optional<bool> {
            EXPECT_EQ(p, *password);
            return loginPassword;
        };
        env.faceCheckPending = [] { return false; };
        env.unlockedOnConsole = [this] { return onConsole; };
        // Records each run as path then arguments, so a test can check the exact command;
        // "isactive" gives encryptionStatus, any other disk-encryption call gives
        // supportsAuthRestart, the journal gives journal, anything else an empty result.
        env.tool = [this](const std::string& path, const std::vector<std::string>& arguments) {
            std::vector<std::string> run = {path};
            run.insert(run.end(), arguments.begin(), arguments.end());
            toolRuns.push_back(run);
            if (path == diskEncryptionTool && arguments == std::vector<std::string>{"isactive"})
                return ToolResult{encryptionStatus, ""};
            if (path == diskEncryptionTool) return ToolResult{0, supportsAuthRestart};
            if (path == journalTool) return ToolResult{0, journal};
            return ToolResult{};
        };
        // Each request moves the clock 2.5 seconds, the wait the journal query after a refusal has
        // to reach back over.
        env.send = [this](const std::string& request) {
            sentRequests.push_back(request);
            // The helper takes its time to answer.
            now += std::chrono::milliseconds(2500);
            return helperSaysOK;
        };
        // The login step reads as armed only after a request was sent and the helper agreed, so a
        // true loginStepArmed proves the arm test ran first.
        env.loginStepArmed = [this] { return !sentRequests.empty() && helperSaysOK; };
        env.userName = [] { return std::string("ada"); };
        env.now = [this] { return now; };
        return env;
    }
};

class RestartDiagnosticsRun : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of the buffer in place and returns null on failure, which
        // stops the test before any file is written.
        std::string name = (fs::temp_directory_path() / "veyra-diagnostics-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(name.data()));
        machine.root = name;
        // Every file of the installation is created, so a run finds none missing unless a test
        // removes them.
        for (const fs::path& file : RestartUnlock::Installation::under(machine.root).files()) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "x";
        }
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code error;
        fs::remove_all(machine.root, error);
    }
    // The defaults describe a ready machine: lock screen unlock on and setup finished.
    Snapshot run(bool lockScreenEnabled = true, std::optional<std::string> setupNeeds = std::nullopt) {
        return RestartDiagnostics::run(lockScreenEnabled, setupNeeds, machine.environment());
    }
    FakeMachine machine;
};

TEST_F(RestartDiagnosticsRun, AReadyMachineIsAskedToArmForReal) {
    const Snapshot s = run();
    // The request carries the command and user name on one line and the saved password on the
    // next.
    EXPECT_EQ(machine.sentRequests, std::vector<std::string>{"arm ada\nsecret"});
    EXPECT_EQ(s.armTest.kind, ArmTest::Kind::armed);
    EXPECT_TRUE(s.loginStepArmed) << "read after the arm test";
    EXPECT_TRUE(s.missingFiles.empty());
    EXPECT_TRUE(problems(s, "ada").empty());
}

TEST_F(RestartDiagnosticsRun, ARefusalReadsTheHelpersLineSinceTheRequest) {
    machine.helperSaysOK = false;
    machine.journal =
        "Dec 12 23:00:01 box veyra-restart-helper[812]: veyra restart: armed for ada, filevault skip "
        "FAILED\n";
    const Snapshot s = run();
    EXPECT_EQ(s.armTest, (ArmTest{ArmTest::Kind::refused, " armed for ada, filevault skip FAILED"}));
    // 2.5 s passed since the request: its whole seconds and 5 more.
    const std::vector<std::string> journalRun = {
        journalTool, "--since", "-7s",        "--identifier", "veyra-restart-helper",
        "--output",  "short",   "--no-pager", "--quiet"};
    // The journal query is the last tool run, after the disk encryption checks.
    EXPECT_EQ(machine.toolRuns.back(), journalRun);
    EXPECT_EQ(titles(problems(s, "ada")), std::vector<std::string>{saidNo});
    EXPECT_NE(problems(s, "ada")[0].detail.find("Check that ada can unlock"), std::string::npos);
}

// Each case breaks one precondition; the helper must then receive no request and the arm test
// stays notTried.
TEST_F(RestartDiagnosticsRun, TheHelperIsNotAskedWhenSomethingElseIsWrong) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> change;
        bool lockScreenEnabled;
        std::optional<std::string> setupNeeds;
    };
    const std::vector<Case> cases = {
        {"helper of an older build", [](FakeMachine& m) { m.status = RestartUnlock::Status::outdated; }, true, {}},
        {"no saved password", [](FakeMachine& m) { m.password.reset(); }, true, {}},
        {"an old password", [](FakeMachine& m) { m.loginPassword = false; }, true, {}},
        {"not at the console", [](FakeMachine& m) { m.onConsole = false; }, true, {}},
        {"no logind", [](FakeMachine& m) { m.onConsole.reset(); }, true, {}},
        {"lock screen unlock off", [](FakeMachine&) {}, false, {}},
        {"setup unfinished", [](FakeMachine&) {}, true, "Set up your face to start"},
        {"encrypted disk", [](FakeMachine& m) { m.encryptionStatus = 0; }, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.sentRequests.clear();
        // The machine is restored after each case, so one case's change does not carry into the
        // next.
        FakeMachine saved = machine;
        c.change(machine);
        const Snapshot s = run(c.lockScreenEnabled, c.setupNeeds);
        EXPECT_TRUE(machine.sentRequests.empty());
        EXPECT_EQ(s.armTest.kind, ArmTest::Kind::notTried);
        machine = saved;
    }
}

TEST_F(RestartDiagnosticsRun, MissingFilesAreNamedInTheirOrder) {
    // Removing every file and stopping the helper must still yield the single missing title, with
    // the names in the installation's own order.
    for (const fs::path& file : RestartUnlock::Installation::under(machine.root).files()) fs::remove_all(file);
    machine.helperRunning = false;
    machine.status = RestartUnlock::Status::off;
    const Snapshot s = run();
    EXPECT_EQ(s.missingFiles, (std::vector<std::string>{"veyra-restart-helper", "restart.requirement",
                                                        "dev.veyra.restart.socket", "dev.veyra.restart.service",
                                                        "dev.veyra.restart-boot.service", "VeyraLogin.bundle"}));
    EXPECT_EQ(titles(problems(s, "ada")), std::vector<std::string>{missing});
    EXPECT_TRUE(machine.sentRequests.empty());
}

TEST_F(RestartDiagnosticsRun, TheDiskEncryptionToolDecides) {
    struct Case {
        int isActive;
        std::string supports;
        bool on, supported;
    };
    // Support is read from the tool's output even when the disk is not encrypted; status -1 with
    // empty output gives neither.
    const std::vector<Case> cases = {
        {0, "false\n", true, false},
        {0, "true\n", true, true},
        {1, "true\n", false, true},
        {-1, "", false, false},
    };
    for (const Case& c : cases) {
        machine.encryptionStatus = c.isActive;
        machine.supportsAuthRestart = c.supports;
        const Snapshot s = run();
        EXPECT_EQ(s.fileVaultOn, c.on);
        EXPECT_EQ(s.authRestartSupported, c.supported);
    }
}

TEST(RestartDiagnosticsReport, CountsTheProblemsAndGivesEachItsFix) {
    // No problems give a fixed two-line text; otherwise the heading counts them, singular for one.
    EXPECT_EQ(report({}, std::nullopt),
              "No Problems Found\nEverything checks out, and Veyra is ready for the next restart.\n");
    const std::vector<Problem> one = {
        {missing, "Some of its files are gone: x. Set it up again in a terminal.", Fix::setUpHelper}};
    // Each problem is printed as its title, its detail indented, then its fix; setUpHelper with a
    // command prints that command on its own indented line.
    EXPECT_EQ(report(one, "sudo /bin/bash '/b/restart-setup.sh' enable"),
              "1 Problem Found\n\n" + missing +
                  "\n  Some of its files are gone: x. Set it up again in a terminal.\n"
                  "  Set the helper up in a terminal:\n  sudo /bin/bash '/b/restart-setup.sh' enable\n");
    const std::vector<Problem> two = {one[0], {noLogind, "d", Fix::reportBug}};
    const std::string text = report(two, std::nullopt);
    // rfind from position 0 tests only that the text starts with the heading.
    EXPECT_EQ(text.rfind("2 Problems Found\n", 0), 0u);
    // With no command to offer, the setUpHelper fix says the app lacks the helper's files instead.
    EXPECT_NE(text.find("lacks the helper's files"), std::string::npos) << "no command to offer";
}

TEST(RestartDiagnosticsReport, TheLogSaysWhatWasFound) {
    // Titles are joined with "; " after the prefix, and an empty list is logged as no problems.
    EXPECT_EQ(logLine({}), "restart diagnostics: no problems");
    EXPECT_EQ(logLine({{missing, "d", Fix::setUpHelper}}), "restart diagnostics: " + missing);
    EXPECT_EQ(logLine({{missing, "d", Fix::setUpHelper}, {noLogind, "d", Fix::reportBug}}),
              "restart diagnostics: " + missing + "; " + noLogind);
}

// A program run with a bound: its status and output, and a program that
// cannot run.
TEST(RestartDiagnosticsTool, RunsTheProgramAndReadsItsOutput) {
    // Only standard output is kept, without a line feed added, and the exit status is returned;
    // "err" on standard error must not appear.
    const ToolResult printed = tool("/bin/sh", {"-c", "printf 'line one\\nline two'; echo err >&2; exit 3"});
    EXPECT_EQ(printed.status, 3);
    EXPECT_EQ(printed.output, "line one\nline two");
    // A program that cannot start yields a nonzero status and empty output rather than an
    // exception.
    const ToolResult absent = tool("/nonexistent/program", {});
    EXPECT_NE(absent.status, 0);
    EXPECT_EQ(absent.output, "");
}

}  // namespace
