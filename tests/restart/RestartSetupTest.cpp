// The restart installation as the application sees it: its status on a
// temporary root, the command that sets it up, systemd's answers, the login
// right's mechanisms and the requests arming sends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/restart/RestartUnlock.h"

namespace {

namespace fs = std::filesystem;
using RestartUnlock::ServiceStatus;
using RestartUnlock::Status;

// mkdtemp creates a fresh folder. If it fails, path stays empty. The destructor removes the folder
// through an error_code overload, so it does not throw.
class Folder {
public:
    Folder() {
        std::string name = (fs::temp_directory_path() / "veyra-restart-setup-XXXXXX").string();
        if (::mkdtemp(name.data())) path = name;
    }
    ~Folder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
    fs::path path;
};

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary ofstream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(file, std::ios::binary) << text;
}

// This is the requirement text the current build is given. install writes it into the requirement
// file, so the unchanged installation counts as trusting this build.
const std::string own = "cdhash H\"0123456789abcdef0123456789abcdef01234567\"";

// Everything the installation script leaves, trusting `requirement`.
void install(const RestartUnlock::Installation& at, const std::string& requirement) {
    write(at.helper, "helper");
    write(at.requirementFile, requirement);
    write(at.socketUnit, "[Socket]\n");
    write(at.serviceUnit, "[Service]\n");
    write(at.bootUnit, "[Service]\n");
    // The login bundle is a folder holding a module file; removing the folder as a whole is one of
    // the cases.
    fs::create_directories(at.loginBundle);
    write(at.loginBundle / "pam_veyra_login.so", "module");
}

TEST(RestartUnlockStatus, FilesAndRequirementDecide) {
    struct Case {
        const char* name;
        std::function<void(const RestartUnlock::Installation&)> change;
        std::optional<std::string> own;
        Status status;
    };
    // Removing the helper, socket unit, service unit or login bundle gives off. A requirement that
    // differs after trimming blanks and the line feed, or is missing while the build has one,
    // gives outdated.
    const std::vector<Case> cases = {
        {"all there, trusting this build", [](auto&) {}, own, Status::on},
        {"the requirement with a line feed and blanks", [](auto& at) { write(at.requirementFile, "  " + own + "\n"); },
         own, Status::on},
        {"another build trusted",
         [](auto& at) { write(at.requirementFile, "cdhash H\"" + std::string(40, 'f') + "\""); }, own,
         Status::outdated},
        {"no requirement file, this build has one", [](auto& at) { fs::remove(at.requirementFile); }, own,
         Status::outdated},
        {"neither has a requirement", [](auto& at) { fs::remove(at.requirementFile); }, std::nullopt, Status::on},
        {"a requirement that is not UTF-8", [](auto& at) { write(at.requirementFile, own + "\xff"); }, own,
         Status::outdated},
        {"no helper", [](auto& at) { fs::remove(at.helper); }, own, Status::off},
        {"no socket unit", [](auto& at) { fs::remove(at.socketUnit); }, own, Status::off},
        {"no service unit", [](auto& at) { fs::remove(at.serviceUnit); }, own, Status::off},
        {"no login bundle", [](auto& at) { fs::remove_all(at.loginBundle); }, own, Status::off},
        // The boot check matters to the diagnostics, not to whether the
        // helper can be armed.
        {"no boot unit", [](auto& at) { fs::remove(at.bootUnit); }, own, Status::on},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own temporary root, so no case sees the previous case's change.
        Folder root;
        const auto at = RestartUnlock::Installation::under(root.path);
        install(at, own);
        // The change runs after install, so it edits or removes a file that is already there.
        c.change(at);
        EXPECT_EQ(RestartUnlock::status(at, c.own), c.status);
    }
}

TEST(RestartUnlockStatus, TheInstallationsPathsAreTheSystemsUnderTheRoot) {
    const auto at = RestartUnlock::Installation::under("/tmp/r");
    // files() is compared as a vector, so its order is part of what is checked, as well as the
    // paths.
    const std::vector<fs::path> expected = {
        "/tmp/r/usr/local/lib/veyra/veyra-restart-helper",
        "/tmp/r/usr/local/etc/veyra/restart.requirement",
        "/tmp/r/etc/systemd/system/dev.veyra.restart.socket",
        "/tmp/r/etc/systemd/system/dev.veyra.restart.service",
        "/tmp/r/etc/systemd/system/dev.veyra.restart-boot.service",
        "/tmp/r/usr/local/lib/veyra/VeyraLogin.bundle",
    };
    EXPECT_EQ(at.files(), expected);
}

class RestartUnlockCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The apostrophe in the app's folder name forces the command to escape a quote inside
        // every path.
        resources = folder.path / "It's Veyra.app" / "Resources";
        for (const char* name : {"restart-setup.sh", "veyra-restart-helper", "dev.veyra.restart.socket",
                                 "dev.veyra.restart.service", "dev.veyra.restart-boot.service"})
            write(resources / name, "x");
        // The bundle is created as a folder, not written as a file like the other pieces.
        fs::create_directories(resources / "VeyraLogin.bundle");
    }
    Folder folder;
    fs::path resources;
};

TEST_F(RestartUnlockCommand, EnableNamesEveryFileAndTheRequirementQuoted) {
    // The folder's quote is closed, escaped and reopened, so the shell sees
    // each path as one word.
    const std::string r = "'" + (folder.path / "It'\\''s Veyra.app" / "Resources").string();
    // Each path opens a single quote that the next word closes. The requirement goes last, wholly
    // single-quoted, with its double quotes left as they are.
    EXPECT_EQ(RestartUnlock::command(true, resources, own),
              "sudo /bin/bash " + r + "/restart-setup.sh' enable " + r + "/veyra-restart-helper' " + r +
                  "/dev.veyra.restart.socket' " + r + "/dev.veyra.restart.service' " + r +
                  "/dev.veyra.restart-boot.service' " + r + "/VeyraLogin.bundle' 'cdhash H\"" +
                  "0123456789abcdef0123456789abcdef01234567\"'");
    // disable names only the script and passes no other files or requirement.
    EXPECT_EQ(RestartUnlock::command(false, resources, own), "sudo /bin/bash " + r + "/restart-setup.sh' disable");
}

TEST_F(RestartUnlockCommand, RunsInAShellAsTheWordsItWasBuiltFrom) {
    // What bash makes of the line: sudo is replaced by a program that prints
    // its arguments one per line.
    const fs::path printer = folder.path / "sudo";
    // This script prints each argument it receives on its own line, so the output shows how bash
    // split the command.
    write(printer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    // owner_all makes the script executable. PATH then holds only this folder, so bash runs it as
    // sudo.
    fs::permissions(printer, fs::perms::owner_all);
    const fs::path script = folder.path / "pasted";
    // command returns an optional. It holds a value here because SetUp created every piece.
    write(script, *RestartUnlock::command(true, resources, own) + "\n");
    const fs::path output = folder.path / "words";
    ASSERT_EQ(std::system(("PATH='" + folder.path.string() + "' /bin/bash '" + script.string() + "' > '" +
                           output.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(output);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word);) words.push_back(word);
    // Expected words are sudo's arguments only; sudo itself is the program run, not one of the
    // words printed.
    const std::vector<std::string> expected = {"/bin/bash",
                                               (resources / "restart-setup.sh").string(),
                                               "enable",
                                               (resources / "veyra-restart-helper").string(),
                                               (resources / "dev.veyra.restart.socket").string(),
                                               (resources / "dev.veyra.restart.service").string(),
                                               (resources / "dev.veyra.restart-boot.service").string(),
                                               (resources / "VeyraLogin.bundle").string(),
                                               own};
    EXPECT_EQ(words, expected);
}

// enable needs every piece plus a requirement. disable needs only the script, so a missing helper
// or bundle still gives a disable command.
TEST_F(RestartUnlockCommand, NothingWhenAPieceIsMissing) {
    struct Case {
        const char* missing;
        bool enable;
        bool hasCommand;
    };
    const std::vector<Case> cases = {
        {"restart-setup.sh", true, false},
        {"restart-setup.sh", false, false},
        {"veyra-restart-helper", true, false},
        {"veyra-restart-helper", false, true},
        {"dev.veyra.restart.socket", true, false},
        {"dev.veyra.restart.service", true, false},
        {"dev.veyra.restart-boot.service", true, false},
        {"VeyraLogin.bundle", true, false},
        {"VeyraLogin.bundle", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.missing) + (c.enable ? " enable" : " disable"));
        // Calling SetUp again rewrites every piece, which restores the one removed in the previous
        // case.
        SetUp();
        fs::remove_all(resources / c.missing);
        EXPECT_EQ(RestartUnlock::command(c.enable, resources, own).has_value(), c.hasCommand);
    }
    SetUp();
    // Without a requirement of this build, enable has nothing to trust, but disable is still
    // produced.
    EXPECT_FALSE(RestartUnlock::command(true, resources, std::nullopt)) << "no requirement of this build";
    EXPECT_TRUE(RestartUnlock::command(false, resources, std::nullopt));
}

TEST(RestartUnlockBackground, SystemctlsAnswerMaps) {
    struct Case {
        int exit;
        const char* output;
        ServiceStatus status;
    };
    // An answer counts only together with the exit code. enabled, enabled-runtime and static mean
    // enabled only with exit 0, so "enabled" with exit 1 maps to notFound. So do an empty answer,
    // not-found, linked and exit -1.
    const std::vector<Case> cases = {
        {0, "enabled\n", ServiceStatus::enabled},
        {0, "enabled-runtime\n", ServiceStatus::enabled},
        {0, "static\n", ServiceStatus::enabled},
        {1, "disabled\n", ServiceStatus::notRegistered},
        {1, "masked\n", ServiceStatus::requiresApproval},
        {1, "masked-runtime\n", ServiceStatus::requiresApproval},
        // Unknown units print nothing on standard output.
        {1, "", ServiceStatus::notFound},
        {1, "not-found\n", ServiceStatus::notFound},
        // A systemctl that could not run, or said yes and failed.
        {-1, "", ServiceStatus::notFound},
        {1, "enabled\n", ServiceStatus::notFound},
        {1, "linked\n", ServiceStatus::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.exit) + " " + c.output);
        EXPECT_EQ(RestartUnlock::serviceStatus(c.exit, c.output), c.status);
    }
}

// Wraps the given mechanisms text in a property list of a rights definition. The class and tries
// keys are fixed.
std::string right(const std::string& mechanisms) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>class</key><string>evaluate-mechanisms</string>"
           "<key>mechanisms</key>" +
           mechanisms + "<key>tries</key><integer>10000</integer></dict></plist>\n";
}

TEST(RestartUnlockLoginStep, ArmedOnlyWhenTheRightHoldsVeyrasMechanism) {
    struct Case {
        const char* name;
        std::string definition;
        bool armed;
    };
    // Armed needs the exact string "VeyraLogin:login,privileged" as a string element of the
    // mechanisms array. Missing privileged, a trailing blank, a key instead of a string, a
    // non-array value, non-plist text and empty text all give false.
    const std::vector<Case> cases = {
        {"Veyra's step among others",
         right("<array><string>builtin:prelogin</string><string>VeyraLogin:login,privileged</string>"
               "<string>builtin:login-begin</string></array>"),
         true},
        {"the stock rule", right("<array><string>builtin:prelogin</string><string>loginwindow:login</string></array>"),
         false},
        {"Veyra's name without privileged", right("<array><string>VeyraLogin:login</string></array>"), false},
        {"the name with more after it", right("<array><string>VeyraLogin:login,privileged </string></array>"), false},
        {"the name as a key, not a mechanism",
         right("<array/><key>VeyraLogin:login,privileged</key><string>x</string>"), false},
        {"mechanisms that are not a list", right("<string>VeyraLogin:login,privileged</string>"), false},
        {"not a property list", "VeyraLogin:login,privileged\n", false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestartUnlock::loginStepArmed(RestartUnlock::rightMechanisms(c.definition)), c.armed);
    }
}

TEST(RestartUnlockRequests, ThePasswordGoesLastAsItIs) {
    struct Case {
        const char* user;
        std::string password;
        std::string request;
    };
    // The request is "arm " plus the user, a line feed, then the password byte for byte. Quotes,
    // trailing line feeds and UTF-8 bytes pass unchanged, and no line feed is added after the
    // password.
    const std::vector<Case> cases = {
        {"ada", "secret", "arm ada\nsecret"},
        {"ada", "ends in a line feed\n", "arm ada\nends in a line feed\n"},
        {"o'neil", "it's \"quoted\" ", "arm o'neil\nit's \"quoted\" "},
        {"ada", "p\xC3\xA4ss", "arm ada\np\xC3\xA4ss"},
    };
    for (const Case& c : cases) EXPECT_EQ(RestartUnlock::armRequest(c.user, c.password), c.request);
    EXPECT_STREQ(RestartUnlock::disarmRequest, "disarm\n");
}

}  // namespace
