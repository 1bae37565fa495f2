// veyra-authdb on a temporary root: the rights store, and the login right
// applied to LightDM and to GDM (Debian's own files as fixtures), taken
// back byte for byte, and refused wherever a path is not safe.

#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/login-plugin/LoginRoot.h"

namespace {

// Opened in binary mode so the fixture's bytes reach the root unchanged, which the byte-for-byte
// snapshot comparisons depend on.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VEYRA_SOURCE_DIR) + "/tests/login-plugin/fixtures/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a three-mechanism rule with `mechanism` in the middle, which is why tests check index 1
// of the parsed mechanisms (readRule()[1]) to tell armed from stock.
std::string rule(const std::string& mechanism, int tries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>class</key><string>evaluate-mechanisms</string><key>mechanisms</key><array>"
           "<string>builtin:policy-banner</string><string>" +
           mechanism +
           "</string><string>builtin:login-begin</string></array>"
           "<key>tries</key><integer>" +
           std::to_string(tries) + "</integer></dict></plist>\n";
}
// The armed rule allows one try; the stock rule's 10000 tries is the same count an unwritten login
// right must read back as.
const std::string kArmed = rule("VeyraLogin:login,privileged", 1);
const std::string kStock = rule("loginwindow:login", 10000);

// Exit status of one in-process tool run and everything it printed to its output stream.
struct ToolRun {
    int status;
    std::string out;
};

// The mechanisms of a right as printed, or an error text.
std::vector<std::string> mechanismsOf(const std::string& xml, uint64_t* tries = nullptr) {
    // Parses with libplist; anything that is not a dictionary yields the single entry "<not a
    // dictionary>", and a missing "mechanisms" array yields an empty list.
    plist_t dict = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &dict);
    std::vector<std::string> names;
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return {"<not a dictionary>"};
    plist_t list = plist_dict_get_item(dict, "mechanisms");
    // The `list &&` check stops the loop at once when the key is absent.
    for (uint32_t i = 0; list && i < plist_array_get_size(list); ++i) {
        char* name = nullptr;
        plist_get_string_val(plist_array_get_item(list, i), &name);
        // A non-string item reads back as an empty name rather than being skipped, so positions
        // stay aligned with the array.
        names.emplace_back(name ? name : "");
        free(name);
    }
    // "tries" is read only when the caller asks for it.
    if (tries) plist_get_uint_val(plist_dict_get_item(dict, "tries"), tries);
    plist_free(dict);
    return names;
}

class Authdb : public ::testing::Test {
public:
    // Plain "write" of the login right arms the console user, so "owner" is what the
    // display-manager checks expect; "root" exists so that naming it can be refused as a real
    // account.
    void SetUp() override {
        root.addUser("owner", 1000);
        root.addUser("second", 1001);
        root.addUser("root", 0);
        root.setConsoleUser("owner");
    }

    // `args` is taken by value so prepending argv[0] and handing out writable pointers into its
    // strings leaves the caller's vector alone; the pointers stay valid until this returns.
    ToolRun run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "veyra-authdb");
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Empty input is given as /dev/null, so the tool sees end of file at once instead of a
        // zero-size memory stream.
        FILE* in =
            input.empty() ? ::fopen("/dev/null", "r") : ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
        char* out = nullptr;
        size_t outSize = 0;
        FILE* outFile = ::open_memstream(&out, &outSize);
        const int status = veyra_authdb_main(&root.config(), static_cast<int>(args.size()), argv.data(), in, outFile);
        ::fclose(in);
        ::fclose(outFile);
        // open_memstream only guarantees `out` and `outSize` are current after fflush or fclose,
        // so the result is built after the fclose above.
        ToolRun result{status, std::string(out, outSize)};
        free(out);
        return result;
    }

    // The link target is an absolute path outside the temporary root and need not exist; a failed
    // ASSERT here ends only this helper, not the calling test.
    void installLightdm() {
        ASSERT_EQ(::symlink("/lib/systemd/system/lightdm.service",
                            root.path("etc/systemd/system/display-manager.service").c_str()),
                  0);
        root.write("etc/lightdm/lightdm.conf", fixture("lightdm.conf"));
        root.write("etc/pam.d/lightdm-autologin", fixture("lightdm-autologin"));
    }
    // Same layout as installLightdm, pointing the display-manager link at gdm3 and using Debian's
    // GDM files.
    void installGdm() {
        ASSERT_EQ(::symlink("/lib/systemd/system/gdm3.service",
                            root.path("etc/systemd/system/display-manager.service").c_str()),
                  0);
        root.write("etc/gdm3/daemon.conf", fixture("gdm3-daemon.conf"));
        root.write("etc/pam.d/gdm-autologin", fixture("gdm-autologin"));
    }

    // Only the mechanisms are kept; the exit status of the read is not checked here.
    std::vector<std::string> readRule() { return mechanismsOf(run({"read", "system.login.console"}).out); }

    LoginRoot root;
};

// Reading before any write must give the stock rule as an XML plist, while an unknown right gives
// status 1.
TEST_F(Authdb, LoginRightReadsAsTheStockRuleUntilWritten) {
    const ToolRun result = run({"read", "system.login.console"});
    ASSERT_EQ(result.status, 0);
    uint64_t tries = 0;
    const auto mechanisms = mechanismsOf(result.out, &tries);
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), "loginwindow:login"), mechanisms.end());
    EXPECT_EQ(tries, 10000u);
    // rfind with position 0 is a starts-with test: the output must begin with the XML prolog.
    EXPECT_EQ(result.out.rfind("<?xml", 0), 0u) << result.out;

    EXPECT_EQ(run({"read", "system.nothing"}).status, 1);
}

// A right other than the login right is stored verbatim, leaves every file under etc as it was,
// and gets mode 0600 inside a 0700 store.
TEST_F(Authdb, OtherRightsAreStoredAsTheyAreAndTouchNoDisplayManager) {
    installLightdm();
    const auto before = root.snapshot("etc");
    ASSERT_EQ(run({"write", "system.other"}, kArmed).status, 0);
    EXPECT_EQ(
        mechanismsOf(run({"read", "system.other"}).out),
        (std::vector<std::string>{"builtin:policy-banner", "VeyraLogin:login,privileged", "builtin:login-begin"}));
    EXPECT_EQ(root.snapshot("etc"), before);
    struct stat st;
    ASSERT_EQ(::stat(root.path("var/lib/dev.veyra/authdb/system.other.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(root.path("var/lib/dev.veyra/authdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A right that is there but cannot be trusted is an error, never the stock
// rule, which could hide an armed login.
TEST_F(Authdb, UnsafeStoredRightIsNotReadAsStock) {
    // Each case spoils one thing after a good stock write: the right's mode, the store's mode, or
    // the right replaced by a relative link to its moved contents.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a right others may write",
         [&] { ::chmod(root.path("var/lib/dev.veyra/authdb/system.login.console.plist").c_str(), 0666); }},
        {"a store others may write", [&] { ::chmod(root.path("var/lib/dev.veyra/authdb").c_str(), 0777); }},
        {"a right that is a link",
         [&] {
             const std::string right = root.path("var/lib/dev.veyra/authdb/system.login.console.plist");
             ::rename(right.c_str(), root.path("var/lib/dev.veyra/authdb/elsewhere").c_str());
             ::symlink("elsewhere", right.c_str());
         }},
    };
    // Every round restores the store's mode and removes the right so the write recreates it, and
    // checks the read succeeds before planting, so the later failure comes from the plant alone.
    for (const auto& [name, plant] : cases) {
        SCOPED_TRACE(name);
        ::chmod(root.path("var/lib/dev.veyra/authdb").c_str(), 0700);
        ::unlink(root.path("var/lib/dev.veyra/authdb/system.login.console.plist").c_str());
        ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
        ASSERT_EQ(run({"read", "system.login.console"}).status, 0);
        plant();
        const ToolRun result = run({"read", "system.login.console"});
        // Refusal must be status 1 with no output at all, so no partial or stock rule leaks out.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
    }
}

// Usage mistakes (no command, missing name, unknown command, a path or dot name, an extra
// argument) give 2; unusable definitions (empty, not a plist, cut in half, an array root, 70000
// spaces) give 1.
TEST_F(Authdb, BadCommandsAndDefinitionsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, "", 2},
        {{"read"}, "", 2},
        {{"list", "system.login.console"}, "", 2},
        {{"read", "../../etc/passwd"}, "", 2},
        {{"read", ".hidden"}, "", 2},
        {{"write", "system.login.console", "owner", "extra"}, kArmed, 2},
        {{"write", "system.other"}, "", 1},
        {{"write", "system.other"}, "not a plist", 1},
        {{"write", "system.other"}, kArmed.substr(0, kArmed.size() / 2), 1},
        {{"write", "system.other"}, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", 1},
        {{"write", "system.other"}, std::string(70000, ' '), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args, c.input).status, c.status);
    }
    // None of the refused writes may have stored system.other.
    EXPECT_EQ(run({"read", "system.other"}).status, 1);
}

// `install` is a member pointer, called as (this->*install)() on the running fixture.
struct Manager {
    const char* name;
    void (Authdb::*install)();
    // What the armed files must hold, checked beside the byte-identical
    // restore.
    std::function<void(LoginRoot&, const std::string& user)> expectArmed;
};

// Lets gtest print the parameter by its name in failure messages.
void PrintTo(const Manager& manager, std::ostream* out) { *out << manager.name; }

class AuthdbDisplayManager : public Authdb, public ::testing::WithParamInterface<Manager> {};

// Splits on newlines without keeping them; a final newline adds no empty last line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first auth line of a PAM file and the ones counted after it.
std::vector<std::string> authLines(const std::string& text) {
    // Collects, in order, every line starting with "auth" or "-auth"; indented lines are not
    // matched.
    std::vector<std::string> found;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("auth", 0) == 0 || line.rfind("-auth", 0) == 0) found.push_back(line);
    }
    return found;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// LightDM arming must add an exact drop-in for the user and put the login module first in the
// autologin stack, followed by an optional keyring auth line and then the fixture's own
// pam_nologin line; the two keyring mentions are that auth line and the session line ending the
// file.
const Manager kLightdm{"LightDM", &Authdb::installLightdm, [](LoginRoot& root, const std::string& user) {
                           EXPECT_EQ(root.read("etc/lightdm/lightdm.conf.d/60-veyra-restart.conf"),
                                     "# Veyra: one automatic login after a restart; removed again at that login.\n"
                                     "[Seat:*]\nautologin-user=" +
                                         user + "\nautologin-user-timeout=0\n");
                           const std::string stack = root.read("etc/pam.d/lightdm-autologin");
                           const auto auth = authLines(stack);
                           ASSERT_GE(auth.size(), 3u);
                           EXPECT_EQ(auth[0], "auth\trequisite\t" + std::string(root.config().login_module));
                           EXPECT_EQ(auth[1], "-auth\toptional\tpam_gnome_keyring.so");
                           EXPECT_EQ(auth[2], "auth      requisite pam_nologin.so");
                           EXPECT_EQ(linesOf(stack).back(), "-session\toptional\tpam_gnome_keyring.so auto_start");
                           EXPECT_EQ(count(stack, "pam_veyra_login.so"), 1u);
                           EXPECT_EQ(count(stack, "pam_gnome_keyring.so"), 2u);
                       }};

// In daemon.conf the two lines right after "[daemon]" must enable and name the user; the ASSERT_LT
// guarantees daemon[2] exists before it is read.
const Manager kGdm{"GDM", &Authdb::installGdm, [](LoginRoot& root, const std::string& user) {
                       const auto conf = linesOf(root.read("etc/gdm3/daemon.conf"));
                       const auto daemon = std::find(conf.begin(), conf.end(), "[daemon]");
                       ASSERT_NE(daemon, conf.end());
                       ASSERT_LT(daemon + 2, conf.end());
                       EXPECT_EQ(daemon[1], "AutomaticLoginEnable=true");
                       EXPECT_EQ(daemon[2], "AutomaticLogin=" + user);
                       // Debian's stack has the keyring already: no second copy.
                       const std::string stack = root.read("etc/pam.d/gdm-autologin");
                       // Only the module's place is checked here; the keyring count of 2 comes
                       // from the fixture itself.
                       EXPECT_EQ(authLines(stack)[0], "auth\trequisite\t" + std::string(root.config().login_module));
                       EXPECT_EQ(count(stack, "pam_gnome_keyring.so"), 2u);
                       EXPECT_EQ(count(stack, "pam_veyra_login.so"), 1u);
                   }};

// The snapshot is taken after installing, so writing stock must restore exactly that state, with
// only the right and the lock left in the store.
TEST_P(AuthdbDisplayManager, ArmingLogsTheUserInOnceAndStockPutsEveryByteBack) {
    (this->*GetParam().install)();
    const auto before = root.snapshot("etc");

    ASSERT_EQ(run({"write", "system.login.console"}, kArmed).status, 0);
    GetParam().expectArmed(root, "owner");
    EXPECT_EQ(readRule()[1], "VeyraLogin:login,privileged");

    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    EXPECT_EQ(root.snapshot("etc"), before);
    EXPECT_EQ(readRule()[1], "loginwindow:login");
    // Nothing of the arming is left in the store but the right itself.
    EXPECT_EQ(root.snapshot("var/lib/dev.veyra/authdb").size(), 2u);  // the right and the writers' lock
}

// Arming again (another user, the same user) replaces the arming instead of
// stacking a second one on it; the original files survive any number.
TEST_P(AuthdbDisplayManager, ArmingAgainReplacesTheArmedUser) {
    (this->*GetParam().install)();
    // Arms the console user, then "second" twice, then writes stock twice: the last user wins, and
    // the second stock write must change nothing.
    const auto before = root.snapshot("etc");
    ASSERT_EQ(run({"write", "system.login.console"}, kArmed).status, 0);
    ASSERT_EQ(run({"write", "system.login.console", "second"}, kArmed).status, 0);
    ASSERT_EQ(run({"write", "system.login.console", "second"}, kArmed).status, 0);
    GetParam().expectArmed(root, "second");
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    EXPECT_EQ(root.snapshot("etc"), before);
}

// Stock on a machine never armed must leave etc exactly as installed.
TEST_P(AuthdbDisplayManager, StockWithoutArmingChangesNothing) {
    (this->*GetParam().install)();
    const auto before = root.snapshot("etc");
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    EXPECT_EQ(root.snapshot("etc"), before);
}

// The application reads the right as its user, who may not look into the
// root-only store: the answer must still follow the arming, or an armed
// login would read as stock (and a reset one as armed).
TEST_P(AuthdbDisplayManager, ReaderKeptOutOfTheStoreSeesTheAppliedRight) {
    // Changing to uid 65534 needs root, so without it the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    (this->*GetParam().install)();
    // The temporary root is opened to others so the unprivileged reader can reach the tool's
    // files, though not the store.
    std::filesystem::permissions(root.root(), std::filesystem::perms(0755));
    const auto readAsNobody = [this] {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return std::string("<no pipe>");
        // The child runs the tool in-process as nobody and writes one answer to the pipe; _exit
        // skips exit handlers and destructors of the copied test state.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            std::string answer = "<not nobody>";
            // The group is dropped first, since after setuid the process could no longer change
            // it.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                const ToolRun result = run({"read", "system.login.console"});
                answer = result.status == 0 ? mechanismsOf(result.out).at(1)
                                            : "<exit " + std::to_string(result.status) + ">";
            }
            (void)!::write(pipeEnds[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        // The parent closed its write end above, so this read loop ends at end of file once the
        // child exits.
        std::string answer;
        char buffer[256];
        for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
        ::close(pipeEnds[0]);
        ::waitpid(child, nullptr, 0);
        return answer;
    };

    // The unprivileged read must report Veyra's mechanism while armed and loginwindow's once stock
    // is written.
    ASSERT_EQ(run({"write", "system.login.console"}, kArmed).status, 0);
    EXPECT_EQ(readAsNobody(), "VeyraLogin:login,privileged");
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    EXPECT_EQ(readAsNobody(), "loginwindow:login");
}

// Runs each display-manager test once for LightDM and once for GDM, named after the manager.
INSTANTIATE_TEST_SUITE_P(Both, AuthdbDisplayManager, ::testing::Values(kLightdm, kGdm),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Authdb, GdmsOwnAutomaticLoginComesBackAfterArming) {
    installGdm();
    // Uncomments the fixture's sample automatic login so GDM already logs in "kiosk" before
    // arming.
    std::string conf = fixture("gdm3-daemon.conf");
    const std::string commented = "#  AutomaticLoginEnable = true\n#  AutomaticLogin = user1\n";
    ASSERT_NE(conf.find(commented), std::string::npos);
    conf.replace(conf.find(commented), commented.size(), "AutomaticLoginEnable = true\nAutomaticLogin = kiosk\n");
    root.write("etc/gdm3/daemon.conf", conf, 0640);
    const auto before = root.snapshot("etc");
    ASSERT_EQ(run({"write", "system.login.console"}, kArmed).status, 0);
    const std::string armed = root.read("etc/gdm3/daemon.conf");
    // "AutomaticLogin" also matches inside "AutomaticLoginEnable", so a count of 2 means just the
    // enable line and the owner line, with kiosk no longer named.
    EXPECT_EQ(count(armed, "AutomaticLogin"), 2u) << armed;
    EXPECT_EQ(count(armed, "AutomaticLogin=owner"), 1u) << armed;
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    EXPECT_EQ(root.snapshot("etc"), before);
}

// Every refusal leaves the machine as it was and the right unarmed.
TEST_F(Authdb, ArmingIsRefusedWhereItCannotBeDoneSafely) {
    // With `storeCreated` false the tool must refuse before creating var/lib/dev.veyra at all.
    struct Case {
        const char* name;
        std::function<void(Authdb&)> plant;
        std::vector<std::string> args;
        bool storeCreated = true;  // false: refused before anything at all
    };
    const std::vector<std::string> plain = {"write", "system.login.console"};
    // Each case plants one obstacle on top of a fresh LightDM install; all must give status 1.
    const std::vector<Case> cases = {
        {"no display manager",
         [](Authdb& t) { ::unlink(t.root.path("etc/systemd/system/display-manager.service").c_str()); }, plain, false},
        {"another display manager",
         [](Authdb& t) {
             ::unlink(t.root.path("etc/systemd/system/display-manager.service").c_str());
             ::symlink("/lib/systemd/system/sddm.service",
                       t.root.path("etc/systemd/system/display-manager.service").c_str());
         },
         plain, false},
        {"nobody on the console", [](Authdb& t) { t.root.setConsoleUser(""); }, plain, false},
        {"root named", [](Authdb&) {}, {"write", "system.login.console", "root"}, false},
        {"an unknown user named", [](Authdb&) {}, {"write", "system.login.console", "ghost"}, false},
        {"a user name that would break the file",
         [](Authdb& t) { t.root.addUser("a\nb", 1002); },
         {"write", "system.login.console", "a\nb"},
         false},
        {"LightDM not installed", [](Authdb& t) { std::filesystem::remove_all(t.root.path("etc/lightdm")); }, plain},
        {"its PAM stack missing", [](Authdb& t) { ::unlink(t.root.path("etc/pam.d/lightdm-autologin").c_str()); },
         plain},
        {"its PAM stack a link",
         [](Authdb& t) {
             // The link points outside etc; the "elsewhere" snapshot proves its target is not
             // written through.
             t.root.write("elsewhere/stack", fixture("lightdm-autologin"));
             ::unlink(t.root.path("etc/pam.d/lightdm-autologin").c_str());
             ::symlink(t.root.path("elsewhere/stack").c_str(), t.root.path("etc/pam.d/lightdm-autologin").c_str());
         },
         plain},
        {"its PAM stack group-writable",
         [](Authdb& t) { ::chmod(t.root.path("etc/pam.d/lightdm-autologin").c_str(), 0664); }, plain},
        {"a group-writable /etc/pam.d", [](Authdb& t) { ::chmod(t.root.path("etc/pam.d").c_str(), 0775); }, plain},
        {"a group-writable /etc", [](Authdb& t) { ::chmod(t.root.path("etc").c_str(), 0775); }, plain},
        {"the drop-in folder a link",
         [](Authdb& t) {
             // Both link cases place the real folder outside etc, so a write through the link
             // would show in a snapshot.
             std::filesystem::create_directories(t.root.path("elsewhere/conf.d"));
             ::symlink(t.root.path("elsewhere/conf.d").c_str(), t.root.path("etc/lightdm/lightdm.conf.d").c_str());
         },
         plain},
        {"the configuration folder a link",
         [](Authdb& t) {
             std::filesystem::rename(t.root.path("etc/lightdm"), t.root.path("elsewhere-lightdm"));
             ::symlink(t.root.path("elsewhere-lightdm").c_str(), t.root.path("etc/lightdm").c_str());
         },
         plain},
        {"the drop-in a link",
         [](Authdb& t) {
             // The drop-in name itself is a link to a file holding "keep", which must stay
             // untouched.
             std::filesystem::create_directories(t.root.path("etc/lightdm/lightdm.conf.d"));
             ::chmod(t.root.path("etc/lightdm/lightdm.conf.d").c_str(), 0755);
             t.root.write("elsewhere/target", "keep");
             ::symlink(t.root.path("elsewhere/target").c_str(),
                       t.root.path("etc/lightdm/lightdm.conf.d/60-veyra-restart.conf").c_str());
         },
         plain},
        {"lightdm.conf logging another user in",
         [](Authdb& t) { t.root.write("etc/lightdm/lightdm.conf", "[SeatDefaults]\nautologin-user = kiosk\n"); },
         plain},
        {"a later drop-in logging another user in",
         [](Authdb& t) {
             // A drop-in named after Veyra's 60 one would set another user last, so arming is
             // refused.
             t.root.write("etc/lightdm/lightdm.conf.d/70-kiosk.conf", "[Seat:seat0]\nautologin-user=kiosk\n");
         },
         plain},
        {"a group-writable store",
         [](Authdb& t) {
             // The store's parent is 0700 but the store itself is group-writable.
             std::filesystem::create_directories(t.root.path("var/lib/dev.veyra/authdb"));
             ::chmod(t.root.path("var/lib/dev.veyra").c_str(), 0700);
             ::chmod(t.root.path("var/lib/dev.veyra/authdb").c_str(), 0770);
         },
         plain},
        {"the store a link",
         [](Authdb& t) {
             // The whole dev.veyra folder is a link to a 0700 folder elsewhere.
             std::filesystem::create_directories(t.root.path("elsewhere/store"));
             ::chmod(t.root.path("elsewhere/store").c_str(), 0700);
             ::symlink(t.root.path("elsewhere/store").c_str(), t.root.path("var/lib/dev.veyra").c_str());
         },
         plain},
    };
    // Console user and install are redone each round, and snapshots are taken after planting so
    // only the tool's own changes are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.setConsoleUser("owner");
        installLightdm();
        c.plant(*this);
        const auto before = root.snapshot("etc");
        const auto elsewhere = root.snapshot("elsewhere");
        EXPECT_EQ(run(c.args, kArmed).status, 1);
        EXPECT_EQ(root.snapshot("etc"), before);
        EXPECT_EQ(root.snapshot("elsewhere"), elsewhere);
        // Whatever the read's status, its output must not name Veyra's mechanism.
        EXPECT_EQ(run({"read", "system.login.console"}).out.find("VeyraLogin"), std::string::npos);
        if (!c.storeCreated) {
            EXPECT_FALSE(root.exists("var/lib/dev.veyra"));
        }
        // Undo the case for the next one.
        for (const char* planted : {"etc", "elsewhere", "elsewhere-lightdm", "var/lib/dev.veyra"})
            std::filesystem::remove_all(root.path(planted));
        // etc was removed, so the folders installLightdm writes into are recreated and set to
        // 0755, undoing the group-writable cases regardless of umask.
        std::filesystem::create_directories(root.path("etc/systemd/system"));
        std::filesystem::create_directories(root.path("etc/pam.d"));
        for (const char* folder : {"etc", "etc/systemd", "etc/systemd/system", "etc/pam.d"})
            ::chmod(root.path(folder).c_str(), 0755);
    }
}

// Settings LightDM reads before Veyra's drop-in, or that name the same
// user, do not stand in the way.
TEST_F(Authdb, LightdmSettingsThatDoNotWinOverTheDropInAreLeftAlone) {
    // An owner autologin in lightdm.conf, a kiosk drop-in at 50 and a timeout-only drop-in at 70
    // must not block arming, and stock must restore all three.
    installLightdm();
    root.write("etc/lightdm/lightdm.conf", fixture("lightdm.conf") + "\n[Seat:*]\nautologin-user=owner\n");
    root.write("etc/lightdm/lightdm.conf.d/50-kiosk.conf", "[Seat:*]\nautologin-user=kiosk\n");
    root.write("etc/lightdm/lightdm.conf.d/70-timeout.conf", "[Seat:*]\nautologin-user-timeout=5\n");
    const auto before = root.snapshot("etc");
    ASSERT_EQ(run({"write", "system.login.console"}, kArmed).status, 0);
    EXPECT_TRUE(root.exists("etc/lightdm/lightdm.conf.d/60-veyra-restart.conf"));
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    EXPECT_EQ(root.snapshot("etc"), before);
}

// A right stored before a refusal stays what it was: a failed arming never
// leaves the login right armed.
TEST_F(Authdb, FailedArmingKeepsTheStoredRight) {
    // A stock right is stored first, then the PAM stack is made writable by anyone, so the armed
    // write is refused.
    installLightdm();
    ASSERT_EQ(run({"write", "system.login.console"}, kStock).status, 0);
    ::chmod(root.path("etc/pam.d/lightdm-autologin").c_str(), 0666);
    EXPECT_EQ(run({"write", "system.login.console"}, kArmed).status, 1);
    EXPECT_EQ(readRule()[1], "loginwindow:login");
    // The refusal came before the drop-in folder was even created.
    EXPECT_FALSE(root.exists("etc/lightdm/lightdm.conf.d"));
}

}  // namespace
