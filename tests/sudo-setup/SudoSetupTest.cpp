/*
 * Tests SudoSetup against files laid out under a private temporary root. status is checked by
 * writing the PAM configuration, module, requirement file and sudo services for each table row and
 * comparing the Status it reports. command is checked by running its output through a real shell
 * and collecting the words that come out. shortForm is checked on fixed strings and on commands
 * built by command. TempFolder gives each test a fresh mkdtemp folder and removes it afterwards,
 * and the table tests wipe and rebuild their root on every row, so no row sees another row's
 * files.
 */
#include "app/sudo/SudoSetup.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pam/Sha1sum.h"
#include "tests/sudo-setup/Shell.h"

namespace fs = std::filesystem;

namespace {

// The requirement most rows treat as this build's own. It has the same cdhash H"..." form that
// ownRequirement produces.
const std::string kOwn = "cdhash H\"0123456789abcdef0123456789abcdef01234567\"";
// Same form as kOwn but with different hex digits, so a row using it exercises the comparison
// itself rather than the format.
const std::string kOther = "cdhash H\"fedcba9876543210fedcba9876543210fedcba98\"";
// /etc/pam.d/sudo as the installation leaves it.
const std::string kInstalledSudo = "#%PAM-1.0\n@include sudo_local\n@include common-auth\n";

// Fixture giving each test an empty directory of its own under the system temporary folder.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the name is built in a mutable string
        // and handed over through data(). The ASSERT ends the test before folder is set if
        // creation fails.
        std::string name = (fs::temp_directory_path() / "veyra-sudo-setup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder = name;
    }
    void TearDown() override {
        std::error_code error;
        // The error_code overload keeps teardown from throwing when the folder is already gone or
        // cannot be fully removed.
        fs::remove_all(folder, error);
    }
    fs::path folder;
};

}  // namespace

// ---------------------------------------------------------------------------
// status: a table of what is on disk and what this build's requirement is.

class SetupStatus : public TempFolder {};

// Each row chooses which pieces exist and what the stored and own requirements are. Together the
// rows require the following. The result is off when the module file is missing, or the
// configuration does not name the module path, or the configuration is not UTF-8. It is outdated
// when only one requirement is present, when they differ, or when the stored one is empty or not
// UTF-8. It is on when both match after surrounding whitespace is trimmed, or when neither exists.
TEST_F(SetupStatus, FollowsTheInstalledFiles) {
    const std::string authLine = "auth sufficient /usr/local/lib/pam/pam_veyra.so\n";
    struct Case {
        const char* name;
        std::optional<std::string> configuration;  // nothing: no file
        bool moduleInstalled;
        std::optional<std::string> requirement;
        std::optional<std::string> own;
        SudoSetup::Status status;
    };
    // The row where the module path appears only in a comment still expects on, so naming the path
    // anywhere in the configuration counts. The sudo service, by contrast, ignores a commented
    // include.
    const Case cases[] = {
        {"nothing installed", std::nullopt, false, std::nullopt, kOwn, SudoSetup::Status::off},
        {"installed for this build", authLine, true, kOwn + "\n", kOwn, SudoSetup::Status::on},
        {"requirement without line feed", authLine, true, kOwn, kOwn, SudoSetup::Status::on},
        {"requirement with spaces around", authLine, true, "  " + kOwn + " \r\n\n", kOwn, SudoSetup::Status::on},
        {"installed for another build", authLine, true, kOther + "\n", kOwn, SudoSetup::Status::outdated},
        {"requirement missing", authLine, true, std::nullopt, kOwn, SudoSetup::Status::outdated},
        {"requirement empty", authLine, true, "", kOwn, SudoSetup::Status::outdated},
        {"no own requirement", authLine, true, kOwn + "\n", std::nullopt, SudoSetup::Status::outdated},
        {"neither requirement", authLine, true, std::nullopt, std::nullopt, SudoSetup::Status::on},
        {"module file missing", authLine, false, kOwn + "\n", kOwn, SudoSetup::Status::off},
        {"configuration without the module", "auth sufficient pam_other.so\n", true, kOwn, kOwn,
         SudoSetup::Status::off},
        {"module named only in a comment", "# /usr/local/lib/pam/pam_veyra.so\n", true, kOwn, kOwn,
         SudoSetup::Status::on},
        {"configuration not UTF-8", "\xff\xfe" + authLine, true, kOwn, kOwn, SudoSetup::Status::off},
        {"requirement not UTF-8", authLine, true, kOwn + "\xc3", kOwn, SudoSetup::Status::outdated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = folder / "root";
        // Cleared at the start of every row, so a file written for an earlier row, such as a
        // requirement, cannot stay behind for a row that leaves it absent.
        fs::remove_all(root);
        // Installation::under places every path below root. The exact layout is pinned down in
        // LiesUnderTheGivenRoot.
        const SudoSetup::Installation installation = SudoSetup::Installation::under(root);
        fs::create_directories(installation.configurationFile.parent_path());
        fs::create_directories(installation.module.parent_path());
        fs::create_directories(installation.requirementFile.parent_path());
        if (c.configuration) Shell::write(installation.configurationFile, *c.configuration);
        if (c.moduleInstalled) Shell::write(installation.module, "module");
        if (c.requirement) Shell::write(installation.requirementFile, *c.requirement);
        // Every row writes the sudo service with sudo_local included before common-auth. That way
        // only the columns of the table decide the result.
        Shell::write(installation.sudoService, kInstalledSudo);
        EXPECT_EQ(SudoSetup::status(installation, c.own), c.status);
    }
}

// sudo reaches the module only through its services' include of sudo_local,
// and lets the face go first only when that include comes before the
// password step, in "sudo -i"'s service too where there is one.
TEST_F(SetupStatus, ReadsWhereSudosServicesIncludeTheModule) {
    // head opens with a session line, which shows that non-auth lines before the include do not
    // count as the password step.
    const std::string head = "#%PAM-1.0\nsession    required   pam_limits.so\n";
    const std::string include = "@include sudo_local\n";
    const std::string password = "@include common-auth\n";
    const std::string rest = "@include common-account\n";
    struct Case {
        const char* name;
        std::optional<std::string> sudo;
        std::optional<std::string> sudoI;  // nothing: no such service
        SudoSetup::Status status;
    };
    // The rows require the include to come before the first authentication step. That step can be
    // an @include of common-auth or a plain or dash-prefixed auth line. A commented include does
    // not count, extra spaces are accepted, and a missing sudo service gives off. When a sudo-i
    // service exists, it must meet the same rule.
    const Case cases[] = {
        {"included before the password", head + include + password + rest, std::nullopt, SudoSetup::Status::on},
        {"included after the password", head + password + include + rest, std::nullopt, SudoSetup::Status::off},
        {"not included", head + password + rest, std::nullopt, SudoSetup::Status::off},
        {"included only in a comment", head + "# " + include + password, std::nullopt, SudoSetup::Status::off},
        {"included with spaces around", head + "  @include   sudo_local  \n" + password, std::nullopt,
         SudoSetup::Status::on},
        {"before auth lines", head + include + "auth required pam_unix.so\n", std::nullopt, SudoSetup::Status::on},
        {"after an auth line", head + "-auth optional pam_x.so\n" + include + password, std::nullopt,
         SudoSetup::Status::off},
        {"no sudo service", std::nullopt, std::nullopt, SudoSetup::Status::off},
        {"sudo -i included before too", head + include + password, head + include + password, SudoSetup::Status::on},
        {"sudo -i not included", head + include + password, head + password + rest, SudoSetup::Status::off},
        {"sudo -i included after the password", head + include + password, head + password + include,
         SudoSetup::Status::off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = folder / "root";
        fs::remove_all(root);
        const SudoSetup::Installation installation = SudoSetup::Installation::under(root);
        fs::create_directories(installation.configurationFile.parent_path());
        fs::create_directories(installation.module.parent_path());
        fs::create_directories(installation.requirementFile.parent_path());
        // The three installed pieces are always written as a matching setup, so only the service
        // files vary between rows.
        Shell::write(installation.configurationFile, "auth sufficient /usr/local/lib/pam/pam_veyra.so\n");
        Shell::write(installation.module, "module");
        Shell::write(installation.requirementFile, kOwn + "\n");
        if (c.sudo) Shell::write(installation.sudoService, *c.sudo);
        // When sudoI is absent no sudo-i file is written, and the rows expect the result to rest
        // on the sudo service alone.
        if (c.sudoI) Shell::write(installation.sudoLoginService, *c.sudoI);
        EXPECT_EQ(SudoSetup::status(installation, kOwn), c.status);
    }
}

// A directory placed where the requirement file should be cannot be read as text. The test expects
// it to count as a missing requirement: outdated while an own requirement exists, on when there is
// none.
TEST_F(SetupStatus, AnUnreadableRequirementCountsAsMissing) {
    const SudoSetup::Installation installation = SudoSetup::Installation::under(folder);
    fs::create_directories(installation.configurationFile.parent_path());
    fs::create_directories(installation.module.parent_path());
    fs::create_directories(installation.requirementFile);  // a folder where the file should be
    Shell::write(installation.configurationFile, "auth sufficient /usr/local/lib/pam/pam_veyra.so\n");
    Shell::write(installation.module, "module");
    Shell::write(installation.sudoService, kInstalledSudo);
    EXPECT_EQ(SudoSetup::status(installation, kOwn), SudoSetup::Status::outdated);
    EXPECT_EQ(SudoSetup::status(installation, std::nullopt), SudoSetup::Status::on);
}

// Fixes where each installed piece lives relative to the root passed to under.
TEST(SudoSetupInstallation, LiesUnderTheGivenRoot) {
    const SudoSetup::Installation installation = SudoSetup::Installation::under("/tmp/x");
    EXPECT_EQ(installation.configurationFile, "/tmp/x/etc/pam.d/sudo_local");
    EXPECT_EQ(installation.module, "/tmp/x/usr/local/lib/pam/pam_veyra.so");
    EXPECT_EQ(installation.requirementFile, "/tmp/x/usr/local/etc/veyra/agent.requirement");
    EXPECT_EQ(installation.sudoService, "/tmp/x/etc/pam.d/sudo");
    EXPECT_EQ(installation.sudoLoginService, "/tmp/x/etc/pam.d/sudo-i");
    // Under the root "/", the module path must equal the SudoSetup::module constant, which ties
    // that constant to the layout.
    EXPECT_EQ(SudoSetup::Installation::under("/").module, SudoSetup::module);
}

// ---------------------------------------------------------------------------

TEST(SudoSetupOwnRequirement, IsTheDigestOfTheRunningExecutable) {
    // /proc/self/exe resolves to this test binary. ownRequirement must wrap the 40 hex characters
    // of that file's SHA-1 in the same cdhash H"..." form as kOwn.
    const std::string digest = sha1sumOf(fs::read_symlink("/proc/self/exe"));
    ASSERT_EQ(digest.size(), 40u);
    EXPECT_EQ(SudoSetup::ownRequirement(), "cdhash H\"" + digest + "\"");
}

// ---------------------------------------------------------------------------
// command: what the user pastes must reach the script as exactly these
// arguments, whatever the bundle's path holds.

class SetupCommand : public TempFolder {
protected:
    // The bundle's resources in a folder named `name`.
    fs::path resources(const std::string& name, bool withModule = true) {
        // NeedsItsResources shows that command checks whether these files exist, so empty contents
        // are enough.
        const fs::path dir = folder / name;
        fs::create_directories(dir);
        Shell::write(dir / "sudo-setup.sh", "");
        if (withModule) Shell::write(dir / "pam_veyra.so", "");
        return dir;
    }

    // The words a shell makes of the command after "sudo /bin/bash ".
    static std::vector<std::string> words(const std::string& command) {
        // Every command is expected to start with this exact prefix. Only the rest goes through
        // the shell, because sudo itself must not run here.
        const std::string prefix = "sudo /bin/bash ";
        EXPECT_EQ(command.substr(0, prefix.size()), prefix);
        // printf '%s\0' prints each argument it receives followed by a NUL. Any quoting mistake
        // therefore shows up as a wrong split or an expansion. For example, 'a b' c prints a b,
        // NUL, c, NUL.
        const Shell::Run run = Shell::run("printf '%s\\0' " + command.substr(prefix.size()));
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> result;
        std::size_t start = 0;
        // Splits on each NUL. Every word ends in one, so nothing is left over after the last word,
        // and an empty argument still yields an empty string.
        for (std::size_t end; (end = run.output.find('\0', start)) != std::string::npos; start = end + 1)
            result.push_back(run.output.substr(start, end - start));
        return result;
    }
};

TEST_F(SetupCommand, QuotesEveryArgumentForTheShell) {
    // The names cover spaces, both kinds of quote, $, backticks, backslash, ! and a tab. The shell
    // would reinterpret each of these if it reached it unquoted.
    for (const std::string name :
         {"Veyra.app/Resources", "My Apps/Veyra.app", "it's \"here\"", "a'b'c", "$HOME `x` \\ !", "tab\there"}) {
        SCOPED_TRACE(name);
        const fs::path dir = resources(name);
        const std::optional<std::string> enable = SudoSetup::command(true, dir, kOwn);
        ASSERT_TRUE(enable);
        // enable must pass the script, the action, the module beside the script, and the own
        // requirement, as exactly four words.
        EXPECT_EQ(words(*enable), (std::vector<std::string>{(dir / "sudo-setup.sh").string(), "enable",
                                                            (dir / "pam_veyra.so").string(), kOwn}));
        const std::optional<std::string> disable = SudoSetup::command(false, dir, kOwn);
        ASSERT_TRUE(disable);
        // disable passes only the script and the action. The module and the requirement are not
        // part of it.
        EXPECT_EQ(words(*disable), (std::vector<std::string>{(dir / "sudo-setup.sh").string(), "disable"}));
    }
}

TEST_F(SetupCommand, HasTheExactForm) {
    const fs::path dir = resources("it's");
    // Each path is wrapped in single quotes, and every quote inside it is written as '\'' (close,
    // escaped quote, reopen). For the folder it's this gives '<folder>/it'\''s/sudo-setup.sh'.
    const std::string script = "'" + folder.native() + "/it'\\''s/sudo-setup.sh'";
    const std::string module = "'" + folder.native() + "/it'\\''s/pam_veyra.so'";
    EXPECT_EQ(SudoSetup::command(true, dir, kOwn),
              "sudo /bin/bash " + script + " enable " + module + " '" + kOwn + "'");
    EXPECT_EQ(SudoSetup::command(false, dir, kOwn), "sudo /bin/bash " + script + " disable");
}

// enable needs the module file and an own requirement. disable needs only the script. Once the
// script is removed, neither command is produced.
TEST_F(SetupCommand, NeedsItsResources) {
    const fs::path noModule = resources("no-module", false);
    EXPECT_FALSE(SudoSetup::command(true, noModule, kOwn));
    EXPECT_TRUE(SudoSetup::command(false, noModule, kOwn));

    const fs::path complete = resources("complete");
    EXPECT_FALSE(SudoSetup::command(true, complete, std::nullopt));
    EXPECT_TRUE(SudoSetup::command(false, complete, std::nullopt));

    fs::remove(complete / "sudo-setup.sh");
    EXPECT_FALSE(SudoSetup::command(true, complete, kOwn));
    EXPECT_FALSE(SudoSetup::command(false, complete, kOwn));
}

// ---------------------------------------------------------------------------

TEST(SudoSetupShortForm, NamesTheScriptAndWhatItDoes) {
    struct Case {
        std::string command;
        std::string shortForm;
    };
    // shortForm reduces each line that runs a quoted script with sudo /bin/bash to the script's
    // base name and its action. enable's remaining arguments become an ellipsis, even when the
    // quoted paths contain escaped quotes. Lines of any other shape pass through unchanged, each
    // line is handled on its own, and empty input gives empty output.
    const Case cases[] = {
        {"sudo /bin/bash '/opt/Veyra.app/Resources/sudo-setup.sh' enable '/opt/Veyra.app/Resources/pam_veyra.so' '" +
             kOwn + "'",
         "sudo bash sudo-setup.sh enable \u2026"},
        {"sudo /bin/bash '/opt/Veyra.app/Resources/sudo-setup.sh' disable", "sudo bash sudo-setup.sh disable"},
        // A quote in the bundle's path does not cut the script's path short.
        {"sudo /bin/bash '/home/o'\\''brien/Veyra.app/Resources/sudo-setup.sh' disable",
         "sudo bash sudo-setup.sh disable"},
        {"sudo /bin/bash '/x/it'\\''s/sudo-setup.sh' enable '/x/it'\\''s/pam_veyra.so' 'r'",
         "sudo bash sudo-setup.sh enable \u2026"},
        {"sudo launchctl kickstart system/dev.veyra.restart", "sudo launchctl kickstart system/dev.veyra.restart"},
        {"sudo /bin/bash '/a/restart-setup.sh' enable\nsudo /bin/bash '/a/sudo-setup.sh' disable\nplain line",
         "sudo bash restart-setup.sh enable\nsudo bash sudo-setup.sh disable\nplain line"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SudoSetup::shortForm(c.command), c.shortForm) << c.command;
}

// Ties the two functions together: the real commands, built on a path with spaces, must shorten to
// the same forms the table expects.
TEST_F(SetupCommand, ShortFormOfTheRealCommands) {
    const fs::path dir = resources("My Apps/Veyra.app/Resources");
    EXPECT_EQ(SudoSetup::shortForm(*SudoSetup::command(true, dir, kOwn)), "sudo bash sudo-setup.sh enable \u2026");
    EXPECT_EQ(SudoSetup::shortForm(*SudoSetup::command(false, dir, kOwn)), "sudo bash sudo-setup.sh disable");
}
