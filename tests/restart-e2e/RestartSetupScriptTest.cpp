// The restart installation script from the bundle, run on a copy of the
// system's folders (VEYRA_ROOT) so that nothing of this machine changes.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sudo-setup/Shell.h"

namespace fs = std::filesystem;

namespace {

// Folder set at build time through VEYRA_TEST_RESOURCES; it holds restart-setup.sh together with
// the real unit files and fdesetup that SetUp copies into each test's source folder.
const fs::path kResources = VEYRA_TEST_RESOURCES;
// Passed as the last argument of enable; the script must store it in restart.requirement with one
// newline added, and it is also written ahead of time as agent.requirement to stand for a file the
// script must leave alone.
const std::string kRequirement = "cdhash H\"0123456789abcdef0123456789abcdef01234567\"";
// The three units enable installs under etc/systemd/system; SetUp copies each from kResources, and
// tests compare every installed copy byte for byte.
const char* const kUnits[] = {"dev.veyra.restart.socket", "dev.veyra.restart.service",
                              "dev.veyra.restart-boot.service"};

// Makes text one single-quoted shell word: each ' inside becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s' and paths with spaces or quotes reach the script
// unchanged.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

using Shell::snapshot;
using Shell::Tree;

// Expected metadata, compared whole with what Shell::metadata reports: installed plain files get
// mode 0644, programs and folders 0755, all with the same two zero ids.
const Shell::Metadata kRootFile{0, 0, 0644};
const Shell::Metadata kRootProgram{0, 0, 0755};
const Shell::Metadata kRootFolder{0, 0, 0755};

// What the script installs, as the bundle would hold it: stand-ins for the
// helper, the rights tool and the login module (their bytes are only
// copied), the real units and disk-encryption tool.
class RestartSetupScript : public ::testing::Test {
public:
    // Builds a fresh work folder each time; the refusal and link tests call it again by hand after
    // TearDown, so it must not depend on earlier state.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the script gives its files to root";
        ASSERT_TRUE(fs::exists(kResources / "restart-setup.sh")) << "build veyra_restart_setup_resources first";
        std::string name = (fs::temp_directory_path() / "veyra-restart-setup-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside name's buffer and creates the folder with
        // mode 0700, which the chmod below widens to 0755.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        work = name;
        ::chmod(work.c_str(), 0755);
        // root is what VEYRA_ROOT points at, so every path the script touches lies below it;
        // source plays the bundle's Resources folder.
        root = work / "root";
        source = work / "Resources";
        fs::create_directories(root);
        fs::create_directories(source / "VeyraLogin.bundle");
        // Contents here only need to match after copying, so short scripts and a text file do;
        // fdesetup and the units come from kResources.
        Shell::write(source / "veyra-restart-helper", "#!/bin/sh\nexit 0\n");
        Shell::write(source / "veyra-authdb", "#!/bin/sh\nexit 0\n");
        Shell::write(source / "VeyraLogin.bundle/pam_veyra_login.so", "not really a module\n");
        fs::copy_file(kResources / "fdesetup", source / "fdesetup");
        for (const char* unit : kUnits) fs::copy_file(kResources / unit, source / unit);
    }
    // Uses the error_code overload so a failed removal does not throw; work is empty when SetUp
    // skipped before mkdtemp.
    void TearDown() override {
        std::error_code error;
        if (!work.empty()) fs::remove_all(work, error);
    }

    // The umask is set in the same shell that starts bash, so the script inherits it; modes
    // checked later show whether the script sets them itself.
    Shell::Run script(const std::string& arguments, const std::string& umask = "022") {
        return Shell::run("umask " + umask + "; VEYRA_ROOT=" + quoted(root.string()) + " /bin/bash " +
                          quoted((kResources / "restart-setup.sh").string()) + " " + arguments);
    }
    // The five arguments the application's command passes.
    std::string enableArguments(const std::string& requirement = kRequirement) {
        // Order the script expects: helper, service unit, boot unit, login bundle, requirement.
        return "enable " + quoted((source / "veyra-restart-helper").string()) + " " +
               quoted((source / "dev.veyra.restart.service").string()) + " " +
               quoted((source / "dev.veyra.restart-boot.service").string()) + " " +
               quoted((source / "VeyraLogin.bundle").string()) + " " + quoted(requirement);
    }
    Shell::Run enable(const std::string& umask = "022") { return script(enableArguments(), umask); }
    Shell::Run disable() { return script("disable"); }

    // Both helpers take paths relative to root, as the script lays them out under VEYRA_ROOT.
    std::string read(const std::string& path) { return Shell::read(root / path); }
    std::optional<Shell::Metadata> metadata(const std::string& path) { return Shell::metadata(root / path); }
    // systemctl --root reads enablement from the copy instead of the running system; the output
    // keeps its trailing newline, hence "enabled\n" in the checks.
    std::string enabled(const char* unit) {
        return Shell::run("systemctl --root=" + quoted(root.string()) + " is-enabled " + unit).output;
    }

    // Set in SetUp; work contains both root and source, so removing work clears everything.
    fs::path work, root, source;
};

}  // namespace

// Each round disables and then deletes usr and etc, so the next umask starts from an empty root.
TEST_F(RestartSetupScript, EnableInstallsRootOwnedFilesWhateverTheUmask) {
    // With 077 the created files would be unreadable to others unless the script sets modes
    // explicitly, which the metadata checks below catch.
    for (const std::string umask : {"000", "022", "077"}) {
        SCOPED_TRACE("umask " + umask);
        const Shell::Run run = enable(umask);
        ASSERT_EQ(run.status, 0) << run.output;

        EXPECT_EQ(read("usr/local/lib/veyra/veyra-restart-helper"), Shell::read(source / "veyra-restart-helper"));
        EXPECT_EQ(read("usr/local/lib/veyra/veyra-authdb"), Shell::read(source / "veyra-authdb"));
        EXPECT_EQ(read("usr/local/lib/veyra/fdesetup"), Shell::read(source / "fdesetup"));
        EXPECT_EQ(read("usr/local/lib/veyra/VeyraLogin.bundle/pam_veyra_login.so"),
                  Shell::read(source / "VeyraLogin.bundle/pam_veyra_login.so"));
        // Stored as given plus a single newline.
        EXPECT_EQ(read("usr/local/etc/veyra/restart.requirement"), kRequirement + "\n");
        for (const char* unit : kUnits) {
            EXPECT_EQ(read(std::string("etc/systemd/system/") + unit), Shell::read(source / unit)) << unit;
            EXPECT_EQ(metadata(std::string("etc/systemd/system/") + unit), kRootFile) << unit;
        }
        for (const char* program : {"usr/local/lib/veyra/veyra-restart-helper", "usr/local/lib/veyra/veyra-authdb",
                                    "usr/local/lib/veyra/fdesetup"})
            EXPECT_EQ(metadata(program), kRootProgram) << program;
        for (const char* file :
             {"usr/local/etc/veyra/restart.requirement", "usr/local/lib/veyra/VeyraLogin.bundle/pam_veyra_login.so"})
            EXPECT_EQ(metadata(file), kRootFile) << file;
        // Includes usr/local/etc and usr/local/lib, which the script creates on the way and must
        // also leave as 0755.
        for (const char* folder : {"usr/local/lib/veyra", "usr/local/lib/veyra/VeyraLogin.bundle",
                                   "usr/local/etc/veyra", "usr/local/etc", "usr/local/lib", "etc/systemd/system"})
            EXPECT_EQ(metadata(folder), kRootFolder) << folder;
        // The socket starts the helper; the boot check runs at every boot.
        EXPECT_EQ(enabled("dev.veyra.restart.socket"), "enabled\n");
        EXPECT_EQ(enabled("dev.veyra.restart-boot.service"), "enabled\n");
        // Disable alone may keep folders it made, so they are deleted by hand to avoid carrying
        // them into the next round.
        ASSERT_EQ(disable().status, 0);
        fs::remove_all(root / "usr");
        fs::remove_all(root / "etc");
    }
}

// agent.requirement sits in the same folder as restart.requirement, and disable must keep it.
TEST_F(RestartSetupScript, EnableTwiceChangesNothingAndDisableTakesEverythingAway) {
    // sudo's trusted build shares the configuration folder and stays.
    fs::create_directories(root / "usr/local/etc/veyra");
    Shell::write(root / "usr/local/etc/veyra/agent.requirement", kRequirement + "\n");
    // Snapshot before any install; the disable checks below compare against it.
    const Tree before = snapshot(root);

    ASSERT_EQ(enable().status, 0);
    const Tree once = snapshot(root);
    // A second enable over an identical installation must leave the snapshot exactly as after the
    // first.
    const Shell::Run again = enable();
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(snapshot(root), once);

    // Round two runs disable on an already cleaned root and still expects status 0.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "disable" : "disable again");
        const Shell::Run run = disable();
        ASSERT_EQ(run.status, 0) << run.output;
        // Folders made on the way (usr/local/lib, etc/systemd/system) may
        // stay; nothing else of Veyra's does.
        Tree after = snapshot(root);
        // Every path present before must be unchanged; erasing it leaves in after only paths the
        // script created.
        for (const auto& [path, entry] : before) {
            EXPECT_EQ(after[path], entry) << path;
            after.erase(path);
        }
        for (const auto& [path, entry] : after) {
            // symlink_status keeps a link to a folder from passing as a folder.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / path))) << path;
        }
    }
}

// The application may name the socket or the service unit alone: the other
// one comes from beside it. A unit of someone else's is not installed.
TEST_F(RestartSetupScript, TakesTheSiblingOfAUnitGivenAlone) {
    // Fixed arguments around the one unit path that changes per round; boot is always passed.
    const std::string helper = quoted((source / "veyra-restart-helper").string());
    const std::string rest = quoted((source / "VeyraLogin.bundle").string()) + " " + quoted(kRequirement);
    const std::string boot = quoted((source / "dev.veyra.restart-boot.service").string());
    // Only the socket or only the service is given in the second position; the script must find
    // the other in the same folder.
    for (const char* alone : {"dev.veyra.restart.socket", "dev.veyra.restart.service"}) {
        SCOPED_TRACE(alone);
        const Shell::Run run =
            script("enable " + helper + " " + quoted((source / alone).string()) + " " + boot + " " + rest);
        ASSERT_EQ(run.status, 0) << run.output;
        for (const char* unit : kUnits)
            EXPECT_EQ(read(std::string("etc/systemd/system/") + unit), Shell::read(source / unit)) << unit;
        ASSERT_EQ(disable().status, 0);
    }
    // Both units given, so six arguments in all; this form must be accepted too.
    const Shell::Run all = script("enable " + helper + " " + quoted((source / kUnits[0]).string()) + " " +
                                  quoted((source / kUnits[1]).string()) + " " + boot + " " + rest);
    EXPECT_EQ(all.status, 0) << all.output;
}

// A new build replaces every file, and leftovers that would let someone
// else choose what root runs are made root's alone.
TEST_F(RestartSetupScript, EnableReplacesAnOlderOrUnsafeInstallation) {
    // A first install, then the source is changed to look like a newer build.
    ASSERT_EQ(enable().status, 0);
    Shell::write(source / "veyra-restart-helper", "#!/bin/sh\nexit 1\n");
    fs::remove(source / "VeyraLogin.bundle/pam_veyra_login.so");
    Shell::write(source / "VeyraLogin.bundle/pam_veyra_login.so", "the next build\n");
    // A file only in the installed bundle; replacing the bundle as a whole must drop it.
    Shell::write(root / "usr/local/lib/veyra/VeyraLogin.bundle/stale.so", "old\n");
    ::chmod((root / "usr/local/etc/veyra").c_str(), 0777);
    ASSERT_EQ(::chown((root / "usr/local/lib/veyra").c_str(), 65534, 65534), 0);

    const Shell::Run run = enable();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read("usr/local/lib/veyra/veyra-restart-helper"), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(read("usr/local/lib/veyra/VeyraLogin.bundle/pam_veyra_login.so"), "the next build\n");
    EXPECT_FALSE(fs::exists(root / "usr/local/lib/veyra/VeyraLogin.bundle/stale.so"));
    EXPECT_EQ(metadata("usr/local/etc/veyra"), kRootFolder);
    EXPECT_EQ(metadata("usr/local/lib/veyra"), kRootFolder);
    // No staging folder of the swap is left behind.
    for (const auto& entry : fs::directory_iterator(root / "usr/local/lib/veyra"))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// Table of refusals: each case gets a fresh fixture, sets up root and source, and the script must
// exit non-zero, print its "restart-setup: " prefix and the case's text, and leave root exactly as
// snapshotted.
TEST_F(RestartSetupScript, RefusesAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<std::string(RestartSetupScript&)> arguments;
        std::function<void(const fs::path& root, const fs::path& source)> arrange;
        const char* says;
    };
    // Default argument builder for cases whose fault lies in the arranged files.
    const auto standard = [](RestartSetupScript& t) { return t.enableArguments(); };
    const auto nothing = [](const fs::path&, const fs::path&) {};
    // Creates the target folder and the link's parent, then puts a folder link where the script
    // expects a real folder.
    const auto linkTo = [](const fs::path& target, const fs::path& link) {
        fs::create_directories(link.parent_path());
        fs::create_directories(target);
        fs::create_directory_symlink(target, link);
    };
    const Case cases[] = {
        {"upper-case requirement",
         [](RestartSetupScript& t) {
             // Same requirement with only the hex letters upper-cased, which the script must
             // reject.
             return t.enableArguments("cdhash H\"0123456789ABCDEF0123456789ABCDEF01234567\"");
         },
         nothing, "not a code requirement line"},
        {"requirement with a second line",
         [](RestartSetupScript& t) { return t.enableArguments(kRequirement + "\nx"); }, nothing,
         "not a code requirement line"},
        {"no helper",
         [](RestartSetupScript& t) {
             // The file is removed while building arguments, so the path passed names nothing.
             fs::remove(t.source / "veyra-restart-helper");
             return t.enableArguments();
         },
         nothing, "no restart helper"},
        {"no rights tool beside the helper", standard,
         [](const fs::path&, const fs::path& source) { fs::remove(source / "veyra-authdb"); }, "veyra-authdb"},
        {"a unit that is not Veyra's",
         [](RestartSetupScript& t) {
             // A unit named outside Veyra's set, placed beside the helper.
             Shell::write(t.source / "getty@.service", "[Service]\nExecStart=/bin/sh\n");
             return "enable " + quoted((t.source / "veyra-restart-helper").string()) + " " +
                    quoted((t.source / "getty@.service").string()) + " " +
                    quoted((t.source / "dev.veyra.restart-boot.service").string()) + " " +
                    quoted((t.source / "VeyraLogin.bundle").string()) + " " + quoted(kRequirement);
         },
         nothing, "not one of Veyra's units"},
        {"the boot unit missing", standard,
         [](const fs::path&, const fs::path& source) { fs::remove(source / "dev.veyra.restart-boot.service"); },
         "no unit at"},
        {"a link in the login bundle", standard,
         [](const fs::path&, const fs::path& source) {
             // The link's target need not exist; the script must refuse any entry in the bundle
             // that is neither folder nor file.
             fs::create_symlink("/tmp/anyone.so", source / "VeyraLogin.bundle/extra.so");
         },
         "something other than folders and files"},
        {"the bundle without its module", standard,
         [](const fs::path&, const fs::path& source) { fs::remove(source / "VeyraLogin.bundle/pam_veyra_login.so"); },
         "no pam_veyra_login.so"},
        {"the program folder is a link", standard,
         [&](const fs::path& root, const fs::path&) { linkTo(root / "decoy", root / "usr/local/lib/veyra"); },
         "is a symbolic link"},
        {"the configuration folder is a link", standard,
         [&](const fs::path& root, const fs::path&) { linkTo(root / "decoy", root / "usr/local/etc/veyra"); },
         "is a symbolic link"},
        {"a folder on the way is a link", standard,
         [&](const fs::path& root, const fs::path&) { linkTo(root / "decoy", root / "usr/local"); },
         "is a symbolic link"},
        {"systemd's folder is a link", standard,
         [&](const fs::path& root, const fs::path&) { linkTo(root / "decoy", root / "etc/systemd/system"); },
         "is a symbolic link"},
        {"a group-writable folder on the way", standard,
         [](const fs::path& root, const fs::path&) {
             // 0775 lets the group write into usr/local, a parent of the install path.
             fs::create_directories(root / "usr/local/lib");
             ::chmod((root / "usr/local").c_str(), 0775);
         },
         "may be changed by others than root"},
        {"a world-writable sticky folder on the way", standard,
         [](const fs::path& root, const fs::path&) {
             // 01777 is world-writable with the sticky bit; it is still refused.
             fs::create_directories(root / "etc/systemd/system");
             ::chmod((root / "etc/systemd").c_str(), 01777);
         },
         "may be changed by others than root"},
        {"a folder on the way of someone else's", standard,
         [](const fs::path& root, const fs::path&) {
             // (void)! discards chown's result without an unused-result warning; the case fails
             // anyway if the chown did not take.
             fs::create_directories(root / "usr/local/etc");
             (void)!::chown((root / "usr/local/etc").c_str(), 65534, 65534);
         },
         "does not belong to root"},
        {"a link in place of the requirement file", standard,
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "usr/local/etc/veyra");
             Shell::write(root / "elsewhere", "keep me\n");
             // The link points at a file outside the install paths; the root snapshot shows
             // whether "keep me" was overwritten.
             fs::create_symlink(root / "elsewhere", root / "usr/local/etc/veyra/restart.requirement");
         },
         "is a symbolic link"},
        {"a link in place of a unit", standard,
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "etc/systemd/system");
             Shell::write(root / "elsewhere", "keep me\n");
             fs::create_symlink(root / "elsewhere", root / "etc/systemd/system/dev.veyra.restart.service");
         },
         "is a symbolic link"},
        {"a link in place of the installed bundle", standard,
         [&](const fs::path& root, const fs::path&) {
             linkTo(root / "decoy", root / "usr/local/lib/veyra/VeyraLogin.bundle");
         },
         "is a symbolic link"},
        {"missing arguments",
         [](RestartSetupScript& t) { return "enable " + quoted((t.source / "veyra-restart-helper").string()); },
         nothing, "usage"},
        {"unknown command", [](RestartSetupScript&) { return std::string("install"); }, nothing, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives each case its own work folder; on the first pass this also
        // drops the one made before the test body.
        TearDown();
        SetUp();
        // arrange runs before arguments since both may change source, and the snapshot is taken
        // after both, covering root only.
        c.arrange(root, source);
        const std::string arguments = c.arguments(*this);
        const Tree before = snapshot(root);
        const Shell::Run run = script(arguments);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("restart-setup: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(snapshot(root), before);
    }
}

// Taking it away never goes through a link: what the link points at stays.
TEST_F(RestartSetupScript, DisableRefusesLinksAndLeavesTheirTargets) {
    // Each case puts a folder link at one path disable would walk; decoy holds names the script
    // would delete, so any change shows in the snapshot.
    const struct { const char* link; } cases[] = {{"usr/local/lib/veyra"}, {"usr/local/etc/veyra"}, {"var/lib"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        TearDown();
        SetUp();
        fs::create_directories(root / "decoy");
        Shell::write(root / "decoy/veyra-restart-helper", "keep\n");
        Shell::write(root / "decoy/restart.requirement", "keep\n");
        fs::create_directories(root / "decoy/dev.veyra");
        // The link's parent must exist before the link can be made.
        fs::create_directories((root / c.link).parent_path());
        fs::create_directory_symlink(root / "decoy", root / c.link);
        const Tree before = snapshot(root);
        const Shell::Run run = disable();
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("is a symbolic link"), std::string::npos) << run.output;
        EXPECT_EQ(snapshot(root), before);
    }
}

// Plain test without the fixture, so it also runs when not root; as root, setpriv switches to
// another uid and gid and clears groups before running the script.
TEST(RestartSetupScriptAsUser, RefusesWithoutRoot) {
    const std::string script = quoted((kResources / "restart-setup.sh").string());
    const std::string command = ::geteuid() == 0
                                    ? "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash " + script
                                    : "/bin/bash " + script;
    // disable needs no arguments, so only the root check can make it fail here.
    const Shell::Run run = Shell::run(command + " disable");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("restart-setup: run it as root (with sudo)"), std::string::npos) << run.output;
}
