// The installation script from the bundle, run on a copy of the system's
// folders (VEYRA_ROOT) so that nothing of this machine changes.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/sudo/SudoSetup.h"
#include "tests/sudo-setup/Shell.h"

namespace fs = std::filesystem;

namespace {

// The script and module come from the built bundle. SetUp fails early if either is missing.
const std::string kScript = VEYRA_TEST_RESOURCES "/sudo-setup.sh";
const std::string kModule = VEYRA_TEST_RESOURCES "/pam_veyra.so";
// Written as cdhash H"…" with 40 lower-case hex digits. The refusal cases vary only the case, add
// a second line or add a trailing space.
const std::string kRequirement = "cdhash H\"0123456789abcdef0123456789abcdef01234567\"";

// Debian 12's /etc/pam.d/sudo.
const std::string kDebianSudo =
    "#%PAM-1.0\n\n# Set up user limits from /etc/security/limits.conf.\nsession    required   pam_limits.so\n\n"
    "@include common-auth\n@include common-account\n@include common-session-noninteractive\n";
// And its /etc/pam.d/sudo-i, which "sudo -i" uses.
const std::string kDebianSudoI =
    "#%PAM-1.0\n\n# Set up user limits from /etc/security/limits.conf.\nsession    required   pam_limits.so\n\n"
    "@include common-auth\n@include common-account\n@include common-session\n";

using Shell::snapshot;
using Shell::Tree;

// Each test gets a fresh temporary root holding Debian's two sudo services. The script receives
// this root as VEYRA_ROOT, and status reads it through Installation::under, so the machine's own
// files are never touched.
class SetupScript : public ::testing::Test {
protected:
    void SetUp() override {
        // The test skips when not root, because the script gives its files to root.
        if (::geteuid() != 0) GTEST_SKIP() << "the script gives its files to root";
        ASSERT_TRUE(fs::exists(kScript) && fs::exists(kModule)) << "build the bundle first";
        std::string name = (fs::temp_directory_path() / "veyra-sudo-root-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside name's buffer, so root gets the created folder's real
        // name.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root = name;
        ::chmod(root.c_str(), 0755);
        fs::create_directories(root / "etc/pam.d");
        Shell::write(root / "etc/pam.d/sudo", kDebianSudo);
        ::chmod((root / "etc/pam.d/sudo").c_str(), 0644);
        Shell::write(root / "etc/pam.d/sudo-i", kDebianSudoI);
        ::chmod((root / "etc/pam.d/sudo-i").c_str(), 0644);
    }
    void TearDown() override {
        std::error_code error;
        // The error_code overload keeps teardown from throwing. root stays empty when SetUp
        // skipped before creating it.
        if (!root.empty()) fs::remove_all(root, error);
    }

    // The umask is set in the same shell before bash starts, so the script runs under it. The
    // arguments are pasted as given, so callers quote them.
    Shell::Run script(const std::string& arguments, const std::string& umask = "022") {
        return Shell::run("umask " + umask + "; VEYRA_ROOT=" + SudoSetup::quoted(root.string()) + " /bin/bash " +
                          SudoSetup::quoted(kScript) + " " + arguments);
    }
    Shell::Run enable(const std::string& requirement = kRequirement, const std::string& umask = "022") {
        return script("enable " + SudoSetup::quoted(kModule) + " " + SudoSetup::quoted(requirement), umask);
    }
    Shell::Run disable() { return script("disable"); }

    // Defaults to the requirement enable installs. Any other requirement reports outdated, as at
    // 709.
    SudoSetup::Status status(const std::string& own = kRequirement) {
        return SudoSetup::status(SudoSetup::Installation::under(root), own);
    }
    std::string read(const std::string& path) { return Shell::read(root / path); }
    std::optional<Shell::Metadata> metadata(const std::string& path) { return Shell::metadata(root / path); }

    fs::path root;
};

// Owner uid 0, group 0, mode 0644. kRootFolder is the same with 0755.
const Shell::Metadata kRootFile{0, 0, 0644};
const Shell::Metadata kRootFolder{0, 0, 0755};

}  // namespace

TEST_F(SetupScript, EnableInstallsRootOwnedFilesWhateverTheUmask) {
    // Under umask 000 or 077 the modes still have to come out 0644 and 0755, so the script must
    // set them itself rather than inherit them.
    for (const std::string umask : {"000", "022", "077"}) {
        SCOPED_TRACE("umask " + umask);
        const Shell::Run run = enable(kRequirement, umask);
        ASSERT_EQ(run.status, 0) << run.output;

        EXPECT_EQ(read("usr/local/lib/pam/pam_veyra.so"), Shell::read(kModule));
        EXPECT_EQ(read("usr/local/etc/veyra/agent.requirement"), kRequirement + "\n");
        EXPECT_NE(read("etc/pam.d/sudo_local").find("auth       sufficient   /usr/local/lib/pam/pam_veyra.so\n"),
                  std::string::npos);
        for (const char* file : {"usr/local/lib/pam/pam_veyra.so", "usr/local/etc/veyra/agent.requirement",
                                 "etc/pam.d/sudo_local", "etc/pam.d/sudo"})
            EXPECT_EQ(metadata(file), kRootFile) << file;
        for (const char* folder : {"usr/local/lib/pam", "usr/local/etc/veyra", "usr/local/etc", "usr/local/lib"})
            EXPECT_EQ(metadata(folder), kRootFolder) << folder;
        EXPECT_EQ(status(), SudoSetup::Status::on);
        ASSERT_EQ(disable().status, 0);
        // Disable may leave folders it made, so usr is removed to let each umask start from
        // nothing.
        fs::remove_all(root / "usr");
    }
}

// Both of sudo's services, the plain one and "sudo -i"'s.
TEST_F(SetupScript, IncludesSudoLocalJustBeforeThePasswordStep) {
    ASSERT_EQ(enable().status, 0);
    for (const auto& [file, original] :
         {std::pair{"etc/pam.d/sudo", kDebianSudo}, {"etc/pam.d/sudo-i", kDebianSudoI}}) {
        SCOPED_TRACE(file);
        const std::string service = read(file);
        const std::size_t include = service.find("\n@include sudo_local\n");
        const std::size_t password = service.find("\n@include common-auth\n");
        ASSERT_NE(include, std::string::npos) << service;
        // The include ends exactly where "\n@include common-auth" begins, so no line lies between
        // them.
        EXPECT_EQ(include + std::string("\n@include sudo_local").size(), password) << service;
        // Nothing else of the file changed.
        std::string without = service;
        // Cuts from the added marker comment up to common-auth, removing only the inserted block.
        // What remains must equal the original byte for byte.
        without.erase(without.find("# Added by Veyra"),
                      service.find("@include common-auth") - service.find("# Added by Veyra"));
        EXPECT_EQ(without, original);
        EXPECT_EQ(metadata(file), kRootFile);
    }
}

// A machine without "sudo -i"'s own service gets none.
TEST_F(SetupScript, LeavesAMissingSudoDashIServiceMissing) {
    fs::remove(root / "etc/pam.d/sudo-i");
    ASSERT_EQ(enable().status, 0);
    EXPECT_FALSE(fs::exists(root / "etc/pam.d/sudo-i"));
    EXPECT_EQ(status(), SudoSetup::Status::on);
    ASSERT_EQ(disable().status, 0);
    EXPECT_FALSE(fs::exists(root / "etc/pam.d/sudo-i"));
    EXPECT_EQ(read("etc/pam.d/sudo"), kDebianSudo);
}

// An include of sudo_local that comes only after the password step does not
// let the face go first: enable adds its own before the step.
TEST_F(SetupScript, AnIncludeAfterThePasswordStepGetsOneBeforeIt) {
    // The administrator's include comes after common-auth, which status counts as off. Enable adds
    // its own include before the step, and disable must return exactly this text.
    const std::string late = kDebianSudo + "@include sudo_local\n";
    Shell::write(root / "etc/pam.d/sudo", late);
    EXPECT_EQ(status(), SudoSetup::Status::off);
    ASSERT_EQ(enable().status, 0);
    EXPECT_LT(read("etc/pam.d/sudo").find("@include sudo_local"), read("etc/pam.d/sudo").find("@include common-auth"))
        << read("etc/pam.d/sudo");
    EXPECT_EQ(status(), SudoSetup::Status::on);
    ASSERT_EQ(disable().status, 0);
    EXPECT_EQ(read("etc/pam.d/sudo"), late);
}

TEST_F(SetupScript, EnableTwiceChangesNothing) {
    ASSERT_EQ(enable().status, 0);
    // snapshot captures the root's tree, so a second enable must leave it equal.
    const Tree once = snapshot(root);
    ASSERT_EQ(enable().status, 0);
    EXPECT_EQ(snapshot(root), once);
}

TEST_F(SetupScript, EnableWithAnotherBuildReplacesOnlyTheRequirement) {
    ASSERT_EQ(enable().status, 0);
    const std::string next = "cdhash H\"fedcba9876543210fedcba9876543210fedcba98\"";
    EXPECT_EQ(status(next), SudoSetup::Status::outdated);
    ASSERT_EQ(enable(next).status, 0);
    EXPECT_EQ(read("usr/local/etc/veyra/agent.requirement"), next + "\n");
    EXPECT_EQ(status(next), SudoSetup::Status::on);
    // find equal to rfind means pam_veyra.so occurs once in sudo_local, so a second enable
    // replaced the requirement without adding a second module line.
    EXPECT_EQ(read("etc/pam.d/sudo_local").find("pam_veyra.so"), read("etc/pam.d/sudo_local").rfind("pam_veyra.so"));
}

// Whatever /etc/pam.d/sudo looked like, disable gives back the same bytes,
// and a second disable finds nothing to do.
TEST_F(SetupScript, DisableRestoresThePamFilesByteForByte) {
    struct Case {
        const char* name;
        std::string sudo;
        std::optional<std::string> sudoLocal;
    };
    // The cases cover a missing final line feed, auth lines without common-auth, an existing
    // sudo_local include, and an administrator's sudo_local with and without a final line feed.
    const Case cases[] = {
        {"Debian's", kDebianSudo, std::nullopt},
        {"no line feed at the end", "#%PAM-1.0\n@include common-auth\n@include common-account", std::nullopt},
        {"auth lines instead of common-auth", "#%PAM-1.0\nauth required pam_env.so\nauth required pam_unix.so\n",
         std::nullopt},
        {"sudo_local already included", "#%PAM-1.0\n@include sudo_local\n@include common-auth\n",
         "auth optional pam_echo.so hello\n"},
        {"the administrator's sudo_local without final line feed", kDebianSudo, "auth optional pam_echo.so hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shell::write(root / "etc/pam.d/sudo", c.sudo);
        Shell::write(root / "etc/pam.d/sudo-i", c.sudo);
        fs::remove(root / "etc/pam.d/sudo_local");
        if (c.sudoLocal) Shell::write(root / "etc/pam.d/sudo_local", *c.sudoLocal);
        const Tree before = snapshot(root);

        const Shell::Run enabled = enable();
        ASSERT_EQ(enabled.status, 0) << enabled.output;
        for (const char* service : {"etc/pam.d/sudo", "etc/pam.d/sudo-i"}) {
            // A service that already includes sudo_local must be left untouched. Otherwise an
            // include line must appear.
            if (c.sudo.find("@include sudo_local") == std::string::npos) {
                EXPECT_NE(read(service).find("\n@include sudo_local\n"), std::string::npos) << service;
            } else {
                EXPECT_EQ(read(service), c.sudo) << service;
            }
        }
        EXPECT_EQ(status(), SudoSetup::Status::on);

        ASSERT_EQ(disable().status, 0);
        EXPECT_EQ(read("etc/pam.d/sudo"), c.sudo);
        EXPECT_EQ(read("etc/pam.d/sudo-i"), c.sudo);
        if (!c.sudoLocal) {
            EXPECT_FALSE(fs::exists(root / "etc/pam.d/sudo_local"));
        } else if (c.sudoLocal->back() == '\n') {
            EXPECT_EQ(read("etc/pam.d/sudo_local"), *c.sudoLocal);
        }
        EXPECT_FALSE(fs::exists(root / "usr/local/lib/pam/pam_veyra.so"));
        EXPECT_FALSE(fs::exists(root / "usr/local/etc/veyra"));
        EXPECT_EQ(status(), SudoSetup::Status::off);

        const Tree after = snapshot(root);
        // A second disable must find nothing to change.
        ASSERT_EQ(disable().status, 0);
        EXPECT_EQ(snapshot(root), after);
        // Only entries that existed before enable are compared, so folders the script created may
        // remain.
        if (!c.sudoLocal || c.sudoLocal->back() == '\n') {
            // Folders the script made may stay; all else is as before.
            for (const auto& [path, entry] : before) {
                EXPECT_EQ(after.at(path), entry) << path;
            }
        }
    }
}

// Leftovers that would let someone else choose whom sudo trusts are not
// kept: a writable folder is made root's alone, a link in place of the
// requirement file is replaced by a file.
TEST_F(SetupScript, EnableRepairsAnUnsafeInstallation) {
    fs::create_directories(root / "usr/local/etc/veyra");
    ::chmod((root / "usr/local/etc/veyra").c_str(), 0777);
    // A world-writable folder owned by a non-root uid, holding a link that points outside the
    // configuration folder.
    ASSERT_EQ(::chown((root / "usr/local/etc/veyra").c_str(), 65534, 65534), 0);
    Shell::write(root / "elsewhere", "keep me\n");
    fs::create_symlink(root / "elsewhere", root / "usr/local/etc/veyra/agent.requirement");

    ASSERT_EQ(enable().status, 0);
    EXPECT_EQ(metadata("usr/local/etc/veyra"), kRootFolder);
    EXPECT_EQ(metadata("usr/local/etc/veyra/agent.requirement"), kRootFile);
    EXPECT_EQ(read("usr/local/etc/veyra/agent.requirement"), kRequirement + "\n");
    // The link's target is unchanged, so enable replaced the link instead of writing through it.
    EXPECT_EQ(read("elsewhere"), "keep me\n");
}

// Each case must exit non-zero with a "sudo-setup: " message and leave everything outside usr as
// it was.
TEST_F(SetupScript, RefusesAndChangesNothing) {
    struct Case {
        const char* name;
        std::string arguments;
        void (*arrange)(const fs::path& root);
    };
    const std::string module = SudoSetup::quoted(kModule);
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"upper-case requirement", "enable " + module + " 'cdhash H\"0123456789ABCDEF0123456789ABCDEF01234567\"'",
         nothing},
        {"requirement with a second line", "enable " + module + " " + SudoSetup::quoted(kRequirement + "\nx"), nothing},
        {"requirement with a trailing space",
         "enable " + module + " 'cdhash H\"0123456789abcdef0123456789abcdef01234567\" '", nothing},
        {"no module", "enable /nonexistent/pam_veyra.so " + SudoSetup::quoted(kRequirement), nothing},
        {"missing arguments", "enable " + module, nothing},
        {"unknown command", "install", nothing},
        {"sudo not installed", "enable " + module + " " + SudoSetup::quoted(kRequirement),
         [](const fs::path& root) { fs::remove(root / "etc/pam.d/sudo"); }},
        {"configuration folder is a link", "enable " + module + " " + SudoSetup::quoted(kRequirement),
         [](const fs::path& root) {
             fs::create_directories(root / "usr/local/etc");
             fs::create_directories(root / "decoy");
             // The configuration folder is a link to a decoy folder.
             fs::create_directory_symlink(root / "decoy", root / "usr/local/etc/veyra");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(root);
        const Tree before = snapshot(root);
        const Shell::Run run = script(c.arguments);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("sudo-setup: "), std::string::npos) << run.output;
        // In the case that removed the sudo service, the test expects an empty read.
        EXPECT_EQ(read("etc/pam.d/sudo"), fs::exists(root / "etc/pam.d/sudo") ? kDebianSudo : "");
        EXPECT_FALSE(fs::exists(root / "etc/pam.d/sudo_local"));
        EXPECT_FALSE(fs::exists(root / "usr/local/lib/pam/pam_veyra.so"));
        for (const auto& [path, entry] : snapshot(root)) {
            // Entries whose path starts with usr are left out of the comparison. The module's
            // absence is checked just above, and usr is reset after each case.
            if (path.rfind("usr", 0) != 0) {
                EXPECT_EQ(before.at(path), entry) << path;
            }
        }
        // Puts the root back to its SetUp state for the next case.
        fs::remove_all(root / "usr");
        fs::remove_all(root / "decoy");
        Shell::write(root / "etc/pam.d/sudo", kDebianSudo);
        ::chmod((root / "etc/pam.d/sudo").c_str(), 0644);
    }
}

// A non-root runner calls the script directly. Under root, setpriv first drops to uid and gid
// 65534, and the full message is checked.
TEST(SetupScriptAsUser, RefusesWithoutRoot) {
    if (::geteuid() != 0) {
        const Shell::Run run = Shell::run("/bin/bash " + SudoSetup::quoted(kScript) + " disable");
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find("run it as root"), std::string::npos) << run.output;
        return;
    }
    const Shell::Run run = Shell::run("setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash " +
                                      SudoSetup::quoted(kScript) + " disable");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("sudo-setup: run it as root (with sudo)"), std::string::npos) << run.output;
}
