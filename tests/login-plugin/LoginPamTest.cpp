// The login module as a display manager meets it: loaded by the system's
// Linux-PAM from Debian's own "lightdm-autologin" stack, armed and put back
// by the real veyra-authdb. Both are built with their installation under a
// folder of their own, which every case here shares under a lock.

#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// One fixed folder shared by every case, wiped and rebuilt in each SetUp. The lock file beside it
// makes test processes take turns with it.
const fs::path kRoot = VEYRA_LOGIN_TEST_ROOT;

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes the old file first, so a link at that path is replaced rather than written through. The
// mode is set after writing because the stream creates the file under the process umask.
void writeFile(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
}

std::string fixture(const std::string& name) {
    return readFile(std::string(VEYRA_SOURCE_DIR) + "/tests/login-plugin/fixtures/" + name);
}

// veyra-authdb with `input` on its standard input; its exit status and
// standard output.
std::pair<int, std::string> authdb(const std::string& args, const std::string& input) {
    const fs::path in = kRoot / "authdb-input";
    const fs::path out = kRoot / "authdb-output";
    writeFile(in, input, 0600);
    const std::string command =
        (kRoot / "usr/local/lib/veyra/veyra-authdb").string() + " " + args + " < " + in.string() + " > " + out.string();
    // Run through the shell for the redirections. A run that does not end with a normal exit is
    // reported as -1.
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out)};
}

long long bootTime() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        // A prefix test on the real /proc/stat. The function returns 0 when there is no btime
        // line.
        if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
}

// Maps full paths to the mode, the owner uid and, for regular files, the contents. lstat describes
// links without following them.
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat st;
        ::lstat(entry.path().c_str(), &st);
        files[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                                       (S_ISREG(st.st_mode) ? readFile(entry.path()) : "");
    }
    return files;
}

int answerNothing(int count, const pam_message**, pam_response** responses, void*) {
    *responses = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    return PAM_SUCCESS;
}

// The armed login rule: a mechanism list that includes VeyraLogin:login,privileged, and a single
// try.
const char* const kArmed =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>mechanisms</key><array>"
    "<string>builtin:policy-banner</string><string>VeyraLogin:login,privileged</string></array>"
    "<key>tries</key><integer>1</integer></dict></plist>";

class LoginPam : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock is taken before any skip, so a skipped case still waits its turn and TearDown
        // still closes the descriptor.
        lock = ::open(VEYRA_LOGIN_TEST_ROOT ".lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        if (::geteuid() != 0) GTEST_SKIP() << "the login module trusts only files owned by root";
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "the machine has no user nobody to log in";
        uid = nobody->pw_uid;

        // Every case starts from an empty root.
        fs::remove_all(kRoot);
        for (const char* folder : {"etc/systemd/system", "etc/lightdm", "etc/pam.d", "run", "var/lib",
                                   "usr/local/lib/veyra/VeyraLogin.bundle"})
            fs::create_directories(kRoot / folder);
        fs::copy_file(VEYRA_TEST_AUTHDB, kRoot / "usr/local/lib/veyra/veyra-authdb");
        fs::copy_file(VEYRA_TEST_LOGIN_MODULE, kRoot / "usr/local/lib/veyra/VeyraLogin.bundle/pam_veyra_login.so");
        // Makes lightdm the display manager through the unit link, as the module expects to find
        // it.
        ASSERT_EQ(::symlink("/lib/systemd/system/lightdm.service",
                            (kRoot / "etc/systemd/system/display-manager.service").c_str()),
                  0);
        writeFile(kRoot / "etc/lightdm/lightdm.conf", fixture("lightdm.conf"));
        writeFile(kRoot / "etc/pam.d/lightdm-autologin", fixture("lightdm-autologin"));
        // Its includes, for the stack to load; only its auth lines run.
        for (const char* included : {"common-account", "common-session", "common-password"}) {
            const fs::path system = fs::path("/etc/pam.d") / included;
            // An include the machine lacks becomes an empty file.
            writeFile(kRoot / "etc/pam.d" / included, fs::exists(system) ? readFile(system) : "");
        }
        // Every folder is set to 0755 whatever the umask.
        for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
            if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
        }
        ::chmod(kRoot.c_str(), 0755);
        // Taken before arming, so the tests' later comparisons require arming plus login to leave
        // etc exactly as it was.
        before = snapshot(kRoot / "etc");

        // As the restart helper arms: the stock rule kept, the armed one
        // written for the user.
        auto [readStatus, stock] = authdb("read system.login.console", "");
        ASSERT_EQ(readStatus, 0);
        ASSERT_EQ(authdb("write system.login.console nobody", kArmed).first, 0);
        fs::create_directories(kRoot / "var/lib/dev.veyra");
        writeFile(kRoot / "var/lib/dev.veyra/stock-login-rule.plist", stock, 0600);
        // Arming must have put the module into the autologin stack.
        ASSERT_NE(readFile(kRoot / "etc/pam.d/lightdm-autologin").find("pam_veyra_login.so"), std::string::npos);

        // What the stack hands on: a module after Veyra's that records the
        // password it receives.
        writeFile(kRoot / "seen.sh", "#!/bin/sh\ncat > " + (kRoot / "seen").string() + "\n", 0700);
        // Appended after arming, so the line comes after the module's. expose_authtok gives
        // pam_exec the password on standard input, and seen.sh saves it.
        std::ofstream(kRoot / "etc/pam.d/lightdm-autologin", std::ios::app)
            << "auth required pam_exec.so quiet expose_authtok " << (kRoot / "seen.sh").string() << "\n";
    }

    void TearDown() override {
        std::error_code error;
        // The error code keeps a missing folder, such as after a skip, from throwing.
        fs::remove_all(kRoot, error);
        if (lock >= 0) ::close(lock);
    }

    void writePass(const std::string& user, const std::string& password) {
        const fs::path pass = kRoot / "var/lib/dev.veyra/restart-pass.plist";
        writeFile(pass,
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>user</key><string>" + user +
                      "</string><key>password</key><string>" + password + "</string></dict></plist>",
                  0600);
        // Dated a minute before the machine's real boot, read from the real /proc/stat.
        const long long written = bootTime() - 60;
        const timeval times[2] = {{written, 0}, {written, 0}};
        ::utimes(pass.c_str(), times);
    }

    int login(const char* user) {
        pam_conv conv{answerNothing, nullptr};
        pam_handle_t* pamh = nullptr;
        const std::string confdir = (kRoot / "etc/pam.d").string();
        // pam_start_confdir, a Linux-PAM extension, loads the stack from the root's pam.d instead
        // of /etc/pam.d.
        if (::pam_start_confdir("lightdm-autologin", user, &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) {
            ADD_FAILURE() << "pam_start_confdir";
            return -1;
        }
        const int status = ::pam_authenticate(pamh, 0);
        ::pam_end(pamh, status);
        return status;
    }

    // Strips the trailing NULs and newlines that may follow the token pam_exec passes.
    std::string seen() {
        std::string text = readFile(kRoot / "seen");
        while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
        return text;
    }

    int lock = -1;
    uid_t uid = 0;
    std::map<std::string, std::string> before;
};

TEST_F(LoginPam, PassLogsTheUserInWithThePasswordAndPutsTheStockLoginBack) {
    // The entity must be decoded before the password is handed on.
    writePass("nobody", "pass &amp; word");
    EXPECT_EQ(login("nobody"), PAM_SUCCESS);
    EXPECT_EQ(seen(), "pass & word");
    EXPECT_FALSE(fs::exists(kRoot / "var/lib/dev.veyra/restart-pass.plist"));
    EXPECT_EQ(readFile(kRoot / "run/dev.veyra.face-check"), std::to_string(uid) + "\n");
    // etc is back in its pre-arming state, with the stock rule restored.
    EXPECT_EQ(snapshot(kRoot / "etc"), before);
    EXPECT_NE(authdb("read system.login.console", "").second.find("loginwindow:login"), std::string::npos);

    // Armed again without a pass (a restart the helper did not see): the
    // module cancels, the display manager's own screen asks, the stock
    // login is back.
    ASSERT_EQ(authdb("write system.login.console nobody", kArmed).first, 0);
    fs::remove(kRoot / "seen");
    // The module's cancel surfaces as PAM_AUTH_ERR, and no password reaches the recording module.
    EXPECT_EQ(login("nobody"), PAM_AUTH_ERR);
    EXPECT_FALSE(fs::exists(kRoot / "seen"));
    EXPECT_EQ(snapshot(kRoot / "etc"), before);
}

TEST_F(LoginPam, PassForSomeoneElseLogsNobodyIn) {
    writePass("root", "pw");
    // A pass for root does not authenticate nobody. It is still deleted, and no marker is written.
    EXPECT_EQ(login("nobody"), PAM_AUTH_ERR);
    EXPECT_FALSE(fs::exists(kRoot / "seen"));
    EXPECT_FALSE(fs::exists(kRoot / "run/dev.veyra.face-check"));
    EXPECT_FALSE(fs::exists(kRoot / "var/lib/dev.veyra/restart-pass.plist"));
    EXPECT_EQ(snapshot(kRoot / "etc"), before);
}

}  // namespace
