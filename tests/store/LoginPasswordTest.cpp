/*
 * Tests the login-password check against a real local account under PAM. As root, the suite makes
 * a throwaway account with a known password and copies the check helper into a folder any account
 * can enter. It then runs the helper as that account, feeding each password on standard input, and
 * also calls Store::checkLoginPassword as root naming the account. Without root, or without the
 * installed PAM service file, the tests are skipped, and they fail instead when SharedFaces
 * reports CI. A watcher process deletes the account even if the program dies.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/Password.h"
#include "platform/linux/PamPasswordCheck.h"
#include "tests/support/SharedFaces.h"

namespace {

// Non-ASCII letters and a symbol, so the near-miss cases below can differ from it in single bytes.
const std::string accountPassword = "Gräßliche Nacht ✓ 42";

// Runs a program with `input` on its standard input and gives its standard
// output, or nothing when it could not run or failed. `uid`, when given, is
// the account it runs as.
std::optional<std::string> run(const std::vector<std::string>& command, const std::string& input,
                               std::optional<std::pair<uid_t, gid_t>> account = std::nullopt) {
    // Pipes for the child's input and output, close-on-exec so that only the dup2 copies survive
    // into the command.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // A fixed, minimal environment, so nothing from the test's own environment reaches the
    // command.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char home[] = "HOME=/nonexistent";
    char* envp[] = {path, home, nullptr};

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // Drops supplementary groups, then the group, then the user. The groups must go while
        // still root, and getuid confirms the switch. Any failure exits with 126 before the
        // command runs.
        if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->second) != 0 ||
                        ::setuid(account->first) != 0 || ::getuid() != account->first))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Closing the write end after the input gives the command end of file.
    if (pid > 0 && !input.empty()) {
        [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    std::string output;
    char buffer[256];
    // Reads until the command closes its output.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // A failed fork is reported only after both pipes are fully closed.
    if (pid < 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal or a non-zero exit counts as failure, the same as a command that could not run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// A local account with a known password, made for this test program and
// removed when the program ends, however it ends: a watcher process removes
// it as soon as the program's end of a pipe closes.
class ThrowawayAccount {
public:
    // The pid in the name keeps concurrent test programs apart. A failed step leaves ready_ false,
    // and created_ records whether useradd ran, so the destructor deletes only an account this
    // object made.
    explicit ThrowawayAccount(const std::string& password) : name_("veyra-pw-" + std::to_string(::getpid())) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        watcher_ = ::fork();
        if (watcher_ == 0) {
            // Only the read end stays open, so only the program's end can
            // keep it waiting.
            ::dup2(pipe[0], 3);
            ::close_range(4, ~0u, 0);
            char byte;
            // Returns once no write end is left open, that is, when the program closes guard_ or
            // dies.
            while (::read(3, &byte, 1) != 0) {
            }
            // userdel's own input and output go to /dev/null.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/sbin/userdel", "userdel", name_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe[0]);
        // guard_ is the program's only write end, so closing it, or the program ending, wakes the
        // watcher.
        guard_ = pipe[1];
        // No home directory, no group of its own, and a shell that refuses logins.
        if (!run({"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", name_}, "")) return;
        created_ = true;
        // chpasswd reads name:password lines on standard input.
        if (!run({"/usr/sbin/chpasswd"}, name_ + ":" + password + "\n")) return;
        const passwd* entry = ::getpwnam(name_.c_str());
        if (!entry) return;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        ready_ = true;
    }

    // Deletes the account directly, then closes the guard so the watcher wakes, and reaps the
    // watcher.
    ~ThrowawayAccount() {
        if (created_) run({"/usr/sbin/userdel", name_}, "");
        if (guard_ >= 0) ::close(guard_);
        if (watcher_ > 0) ::waitpid(watcher_, nullptr, 0);
    }

    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    std::pair<uid_t, gid_t> ids() const { return {uid_, gid_}; }

private:
    std::string name_;
    pid_t watcher_ = -1;
    int guard_ = -1;
    bool created_ = false;
    bool ready_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Turns the three outcomes into text, so helper output and library results compare alike. none
// means no answer was reached.
std::string describe(const std::optional<bool>& result) { return result ? (*result ? "true" : "false") : "none"; }

// The installed check, once as the account itself through the application's
// own entry point, and once as root naming the account.
class LoginPasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The account is made once for the whole suite, and only when SetUp would otherwise run
        // the tests.
        if (::geteuid() == 0 && installed()) account = new ThrowawayAccount(accountPassword);
    }
    static void TearDownTestSuite() {
        delete account;
        account = nullptr;
        std::error_code error;
        if (!helperFolder.empty()) std::filesystem::remove_all(helperFolder, error);
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making a throwaway account needs root; login password tests skipped";
        if (!installed()) {
            // Under CI, a missing service file fails the test instead of skipping it.
            if (SharedFaces::underCI()) FAIL() << "/etc/pam.d/veyra-password is missing: run scripts/setup";
            GTEST_SKIP() << "/etc/pam.d/veyra-password is missing (scripts/setup installs it)";
        }
        ASSERT_TRUE(account && account->ready()) << "could not make the throwaway account";
    }

    static bool installed() {
        std::error_code error;
        return std::filesystem::is_regular_file("/etc/pam.d/veyra-password", error);
    }

    // The helper, copied where any account may run it.
    static std::string helper() {
        if (helperFolder.empty()) {
            std::string name = (std::filesystem::temp_directory_path() / "veyra-helper-XXXXXX").string();
            if (!::mkdtemp(name.data())) return {};
            helperFolder = name;
            ::chmod(name.c_str(), 0755);
            std::filesystem::copy_file(PASSWORD_CHECK_HELPER, helperFolder / "password_check_helper");
        }
        return (helperFolder / "password_check_helper").string();
    }

    static std::string checkAsTheAccount(const std::string& password) {
        // Runs the helper as the account with the password on standard input and keeps its first
        // output line, which is compared with describe's words. A failed run gives text that
        // matches none of them.
        const std::optional<std::string> output = run({helper()}, password, account->ids());
        return output ? output->substr(0, output->find('\n')) : "did not run";
    }

    static inline ThrowawayAccount* account = nullptr;
    static inline std::filesystem::path helperFolder;
};

TEST_F(LoginPasswordTest, AcceptsOnlyTheExactLoginPassword) {
    struct Case {
        const char* what;
        std::string tried;
        bool accepted;
    };
    // Each near miss differs from the password by a character, a line feed, an embedded NUL or
    // another Unicode composition of the same letter, and must be refused.
    const std::vector<Case> cases = {
        {"exact", accountPassword, true},
        {"another password", "Gräßliche Nacht ✓ 43", false},
        {"empty", "", false},
        {"one character short", accountPassword.substr(0, accountPassword.size() - 1), false},
        {"with a line feed", accountPassword + "\n", false},
        // PAM reads C strings and would see only the part before the NUL.
        {"the password, a NUL and more", accountPassword + std::string(1, '\0') + "more", false},
        {"accent composed differently", "Gra\u0308ßliche Nacht ✓ 42", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkAsTheAccount(c.tried), describe(c.accepted));
        // The same password through the application's entry point, run as root and naming the
        // account.
        EXPECT_EQ(describe(Store::checkLoginPassword(c.tried, platformLoginPasswordChecker(), account->name())),
                  describe(c.accepted));
    }
}

TEST_F(LoginPasswordTest, ACheckThatCannotRunGivesNothing) {
    const std::filesystem::path folder = std::filesystem::path(helper()).parent_path();
    // A service in the helper's folder that names a module which does not exist.
    std::ofstream(folder / "veyra-broken") << "auth required pam_veyra_no_such_module.so\n";

    struct Case {
        const char* what;
        std::string user;
        std::unique_ptr<LoginPasswordChecker> checker;
    };
    // Each case stops PAM from reaching an answer: an unknown or empty user, a service missing
    // from the given folder, or a service whose module cannot load. checkLoginPassword must then
    // give nothing, not false.
    std::vector<Case> cases;
    cases.push_back({"no such account", "veyra-no-such-account", std::make_unique<PamPasswordCheck>()});
    cases.push_back({"no account name", "", std::make_unique<PamPasswordCheck>()});
    cases.push_back(
        {"service not configured", account->name(), std::make_unique<PamPasswordCheck>("veyra-password", folder)});
    cases.push_back({"module missing", account->name(), std::make_unique<PamPasswordCheck>("veyra-broken", folder)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(Store::checkLoginPassword(accountPassword, *c.checker, c.user)), "none");
    }
}

}  // namespace
