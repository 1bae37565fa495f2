// Starting the new version: only a copy that says it has reached its
// start-up counts as started; one that dies or stays silent is killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/linux/update/LinuxUpdate.h"
#include "tests/update/UpdateFakes.h"

namespace fs = std::filesystem;
using namespace UpdateTest;
using namespace std::chrono_literals;

namespace {

// Each case writes a bundle whose bin/veyra is the given program and expects openNewInstance to
// return no message exactly when the case is `started`. A non-empty `why` must appear inside the
// returned message. The programs that write their pid to pidFile let the test check afterwards
// whether that process still lives.
TEST(Relaunch, CountsOnlyAStartThatIsAnnounced) {
    const fs::path root = makeTemporaryFolder("veyra-relaunch");
    ASSERT_FALSE(root.empty());
    struct Case {
        const char* name;
        std::string program;
        bool started;
        const char* why;
    };
    const fs::path pidFile = root / "pid";
    const std::vector<Case> cases{
        {"announces and runs on",
         "#!/bin/bash\necho $$ > " + pidFile.string() +
             "\n[ \"$1 $2\" = \"--after-update 77\" ] || exit 3\necho started > \"$VEYRA_UPDATE_STARTED_FILE\"\nexec "
             "sleep "
             "30\n",
         true, ""},
        {"exits at once", "#!/bin/bash\nexit 1\n", false, "ended before its start-up"},
        {"not a program",
         "\x7f"
         "ELF garbage",
         false, "cannot start"},
        {"stays silent", "#!/bin/bash\necho $$ > " + pidFile.string() + "\nexec sleep 30\n", false, "did not reach"},
        {"says something else", "#!/bin/bash\necho nope > \"$VEYRA_UPDATE_STARTED_FILE\"\nexec sleep 30\n", false, ""},
    };
    for (const Case& c : cases) {
        fs::remove(pidFile);
        const fs::path app = root / c.name / "Veyra.app";
        makeBundle(app, "dev.veyra.app", "2.0", c.program);
        // 1500ms is the time given for the copy to announce itself; the "stays silent" case relies
        // on it running out while its sleep 30 still runs.
        const auto result = openNewInstance(app, {"--after-update", "77"}, 1500ms);
        EXPECT_EQ(!result.has_value(), c.started) << c.name << ": " << result.value_or("");
        // An empty `why` skips the message check, as for "says something else", whose message is
        // not pinned down.
        if (result && *c.why) {
            EXPECT_NE(result->find(c.why), std::string::npos) << c.name << ": " << *result;
        }
        if (fs::exists(pidFile)) {
            int pid = 0;
            std::ifstream(pidFile) >> pid;
            ASSERT_GT(pid, 0);
            if (c.started) {
                // kill with signal 0 sends nothing and only tests that the pid still exists; the
                // started copy is then killed so its sleep 30 does not outlive the test.
                EXPECT_EQ(::kill(pid, 0), 0) << "a started copy runs on after the handshake";
                ::kill(pid, SIGKILL);
            } else {
                EXPECT_NE(::kill(pid, 0), 0) << c.name << ": a copy that did not start is killed";
            }
        }
    }
    removeTree(root);
}

}  // namespace
