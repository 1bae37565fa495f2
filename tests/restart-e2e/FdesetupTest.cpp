// The disk-encryption tool that the restart helper runs, from the bundle:
// its answers about this machine's root file system, and that the password
// handed to "authrestart" never enters it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ProcessLaunch.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = VEYRA_TEST_RESOURCES "/fdesetup";

// Whether the block device `device` is a dm-crypt mapping or sits on one,
// read from the kernel's own view in /sys.
bool onCrypt(const fs::path& device, int depth = 0) {
    if (depth > 16) return false;
    const std::string uuid = TestProcess::firstLine(device / "dm/uuid");
    if (uuid.rfind("CRYPT-", 0) == 0) return true;
    std::error_code error;
    for (const auto& slave : fs::directory_iterator(device / "slaves", error))
        if (onCrypt(fs::canonical(slave.path(), error), depth + 1)) return true;
    return false;
}

bool rootEncrypted() {
    struct stat st {};
    if (::stat("/", &st) != 0) return false;
    const fs::path device =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::error_code error;
    if (!fs::exists(device, error)) return false;  // overlay, tmpfs, NFS: no disk of this machine's
    return onCrypt(fs::canonical(device, error));
}

TestProcess::Outcome run(const std::vector<std::string>& arguments, const std::string& input = "") {
    TestProcess::Launch launch;
    launch.arguments = {kTool};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {"PATH=/usr/bin:/bin"};
    return TestProcess::runToEnd(launch, input);
}

}  // namespace

TEST(Fdesetup, AnswersForThisMachinesRootFileSystem) {
    ASSERT_TRUE(fs::exists(kTool)) << "build veyra_restart_setup_resources first";
    const bool encrypted = rootEncrypted();
    SCOPED_TRACE(encrypted ? "/ is encrypted here" : "/ is not encrypted here");
    const std::string input =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Username</key>"
        "<string>u</string><key>Password</key><string>p</string></dict></plist>\n";
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{"isactive"}, encrypted ? 0 : 1, ""},
        {{"supportsauthrestart"}, 0, "false\n"},
        // The helper's own arguments: "not needed" without encryption, a
        // failure with it, since no Linux boot can skip its passphrase.
        {{"authrestart", "-delayminutes", "-1", "-inputplist"}, encrypted ? 2 : 1, ""},
        {{}, 64, "usage: fdesetup"},
        {{"enable"}, 64, "usage: fdesetup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "no argument" : c.arguments.front());
        const TestProcess::Outcome outcome = run(c.arguments, input);
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_EQ(outcome.output.substr(0, c.output.size()), c.output);
        if (c.output.empty()) {
            EXPECT_EQ(outcome.output, "");
        }
    }
}

// The password stays in the pipe: the tool ends without reading a byte.
TEST(Fdesetup, AuthrestartLeavesThePasswordUnread) {
    ASSERT_TRUE(fs::exists(kTool)) << "build veyra_restart_setup_resources first";
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const std::string secret = "<plist><dict><key>Password</key><string>secret</string></dict></plist>\n";
    ASSERT_EQ(::write(pipe[1], secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));

    TestProcess::Launch launch;
    launch.arguments = {kTool, "authrestart", "-delayminutes", "-1", "-inputplist"};
    launch.environment = {"PATH=/usr/bin:/bin"};
    launch.input = pipe[0];
    pid_t pid = TestProcess::launch(launch);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));

    ::close(pipe[1]);
    std::string left(secret.size() + 1, '\0');
    const ssize_t n = ::read(pipe[0], left.data(), left.size());
    ::close(pipe[0]);
    EXPECT_EQ(n, static_cast<ssize_t>(secret.size()));
    EXPECT_EQ(left.substr(0, secret.size()), secret);
}
