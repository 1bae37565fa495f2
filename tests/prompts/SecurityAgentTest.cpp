// Which processes count as the system's own password agents: only those
// running a listed program from a place that is root's alone.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/prompts/SecurityAgent.h"
#include "tests/support/ProcessLaunch.h"

namespace {

namespace fs = std::filesystem;

// A process running `program` for as long as the case needs it.
struct Running {
    explicit Running(const fs::path& program) {
        TestProcess::Launch launch;
        launch.arguments = {program.string(), "60"};
        launch.dieWithTest = true;
        pid = TestProcess::launch(launch);
        // Until exec has happened, /proc still shows the test's own program.
        for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != program; ++i)
            ::usleep(5000);
    }
    ~Running() { TestProcess::end(pid); }
    pid_t pid = -1;
};

TEST(SecurityAgent, OnlyAListedProgramInRootsOwnFoldersCounts) {
    std::string folder = (fs::temp_directory_path() / "veyra-agent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path copy = fs::path(folder) / "sleep";
    fs::copy_file("/usr/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    Running sleeper("/usr/bin/sleep");
    Running copied(copy);

    struct Case {
        const char* name;
        pid_t pid;
        std::vector<SecurityAgent::Program> programs;
        std::optional<PopupKind> kind;
    };
    const std::vector<Case> cases{
        {"listed admin agent", sleeper.pid, {{"/usr/bin/sleep", PopupKind::admin}}, PopupKind::admin},
        {"listed keyring prompter", sleeper.pid, {{"/usr/bin/sleep", PopupKind::keychain}}, PopupKind::keychain},
        {"another program listed", sleeper.pid, {{"/usr/bin/true", PopupKind::admin}}, std::nullopt},
        {"the same program through a link", sleeper.pid, {{"/bin/sleep", PopupKind::admin}}, std::nullopt},
        {"a copy in a folder anyone may write above",
         copied.pid,
         {{copy, PopupKind::admin}, {"/usr/bin/sleep", PopupKind::admin}},
         std::nullopt},
        {"no such process", 0x7ffffff0, {{"/usr/bin/sleep", PopupKind::admin}}, std::nullopt},
        {"no process at all", 0, {{"/usr/bin/sleep", PopupKind::admin}}, std::nullopt},
        {"a process of the test", ::getpid(), {{"/usr/bin/sleep", PopupKind::admin}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(SecurityAgent::kind(c.pid, c.programs), c.kind) << c.name;

    std::error_code error;
    fs::remove_all(folder, error);
}

TEST(SecurityAgent, EveryKnownAgentInstalledHereIsFoundWhereItIsListed) {
    // A listed path that leads through a link, or to the wrong place, would
    // leave that agent's pop-ups unfilled for good.
    int installed = 0;
    for (const SecurityAgent::Program& program : SecurityAgent::knownPrograms()) {
        if (!fs::exists(program.path)) continue;
        ++installed;
        EXPECT_TRUE(SecurityAgent::rootsAlone(program.path)) << program.path;
    }
    if (installed == 0) GTEST_SKIP() << "no polkit agent or keyring prompter is installed here";
}

}  // namespace
