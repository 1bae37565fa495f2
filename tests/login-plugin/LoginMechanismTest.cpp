// The "login" mechanism with the test as its engine: the pass the restart
// helper leaves at shutdown, in every shape it can arrive in, and what the
// mechanism hands on, writes and removes.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/login-plugin/LoginRoot.h"

namespace {

// Fake boot time in seconds since the epoch. It is written as the btime line of the fake
// proc-stat, and every pass time is set relative to it.
constexpr long long kBoot = 1'700'000'000;
// The uid the fake user database gives "owner". The fake lookup makes the gid this plus one, and a
// used pass writes this number into the marker.
constexpr uid_t kOwnerUid = 4321;

// Plays the authorisation engine: records what the mechanism reports.
struct Engine {
    // One context value as the mechanism set it: its key, its flags and the value's raw bytes,
    // embedded terminators included.
    struct Value {
        std::string key;
        uint32_t flags;
        std::string bytes;
    };
    std::vector<AuthorizationResult> results;
    std::vector<Value> context;
    int deactivated = 0;

    // Recovers the Engine from the engine ref. invoke hands &engine to MechanismCreate, and the
    // ref comes back as a pointer to const, so the const_cast is needed to record into it.
    static Engine& of(AuthorizationEngineRef ref) { return *static_cast<Engine*>(const_cast<void*>(ref)); }
    static AuthorizationStatus setResult(AuthorizationEngineRef ref, AuthorizationResult result) {
        of(ref).results.push_back(result);
        return errAuthorizationSuccess;
    }
    static AuthorizationStatus didDeactivate(AuthorizationEngineRef ref) {
        ++of(ref).deactivated;
        return errAuthorizationSuccess;
    }
    static AuthorizationStatus setContextValue(AuthorizationEngineRef ref, AuthorizationString key,
                                               AuthorizationContextFlags flags, const AuthorizationValue* value) {
        // Copies exactly value->length bytes. A string value therefore keeps its terminating NUL
        // and a number keeps its raw bytes, which is the form the expected values in the first
        // test are built in.
        of(ref).context.push_back({key, flags, std::string(static_cast<const char*>(value->data), value->length)});
        return errAuthorizationSuccess;
    }
    // Initialised by position: version 0, then the three callbacks in the order the
    // AuthorizationCallbacks fields are declared.
    static constexpr AuthorizationCallbacks callbacks{0, setResult, didDeactivate, setContextValue};
};

// Builds a pass as an XML property list with user and password strings. The arguments are pasted
// in unescaped, so a test can put entities such as &amp; straight into the password.
std::string passXml(const std::string& user, const std::string& password) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>user</key><string>" +
           user + "</string><key>password</key><string>" + password + "</string></dict></plist>\n";
}

// The bytes of a C string with its terminator, so string("owner") is six bytes long.
std::string string(const char* text) { return std::string(text, std::strlen(text) + 1); }
// The value's four bytes in the machine's own byte order, which is how a number context value is
// expected to arrive.
std::string number(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

class LoginMechanism : public ::testing::Test {
public:
    // Every test starts with owner known and a boot time written. It also gets a tool that logs
    // its calls, and a stock rule saved in a state folder closed to group and others.
    void SetUp() override {
        root.addUser("owner", kOwnerUid);
        writeBootTime();
        // The tool that restores the stock rule: records its arguments and
        // what it was given.
        root.write("usr/local/lib/veyra/veyra-authdb",
                   "#!/bin/sh\necho \"$@\" >> " + root.path("tool-calls").string() + "\ncat > " +
                       root.path("tool-input").string() + "\n",
                   0755);
        root.write("var/lib/dev.veyra/stock-login-rule.plist", "<stock rule/>", 0600);
        ::chmod(root.path("var/lib/dev.veyra").c_str(), 0700);
    }

    void writeBootTime() {
        // The interrupt line runs longer than any buffer a reader might use.
        std::string interrupts = "intr";
        // With the numbers 0 to 1999 the line reaches 8894 characters, and the btime line only
        // comes after it.
        for (int i = 0; i < 2000; ++i) interrupts += " " + std::to_string(i);
        root.write("proc-stat", "cpu  1 2 3\n" + interrupts + "\nbtime " + std::to_string(kBoot) + "\nprocesses 5\n");
    }

    // Writes the pass and dates it secondsBeforeBoot before kBoot. A negative value dates it after
    // boot, so -50 gives kBoot + 50.
    void writePass(const std::string& text, long long secondsBeforeBoot = 60, mode_t mode = 0600) {
        root.write("var/lib/dev.veyra/restart-pass.plist", text, mode);
        setPassTime(kBoot - secondsBeforeBoot);
    }
    void setPassTime(long long when) {
        // Access and modification times are set to the same whole second. lutimes changes a link
        // itself rather than its target, which the link test relies on.
        const timeval times[2] = {{when, 0}, {when, 0}};
        ::lutimes(root.path("var/lib/dev.veyra/restart-pass.plist").c_str(), times);
    }

    // Runs the mechanism once through the plugin's table, in the order: create plugin, create
    // mechanism, invoke, deactivate, destroy mechanism, destroy plugin. It returns a copy of what
    // the engine recorded. Each call builds a fresh plugin and Engine, so successive calls share
    // only the files under the root.
    Engine invoke() {
        Engine engine;
        AuthorizationPluginRef plugin = nullptr;
        const AuthorizationPluginInterface* table = nullptr;
        EXPECT_EQ(veyra_login_plugin_create(&root.config(), &Engine::callbacks, &plugin, &table),
                  errAuthorizationSuccess);
        EXPECT_EQ(table->version, 0u);
        AuthorizationMechanismRef mechanism = nullptr;
        EXPECT_EQ(table->MechanismCreate(plugin, &engine, "login", &mechanism), errAuthorizationSuccess);
        table->MechanismInvoke(mechanism);
        table->MechanismDeactivate(mechanism);
        // Deactivating must report back to the engine exactly once.
        EXPECT_EQ(engine.deactivated, 1);
        table->MechanismDestroy(mechanism);
        table->PluginDestroy(plugin);
        return engine;
    }

    LoginRoot root;
};

TEST_F(LoginMechanism, GoodPassLogsTheUserInAndLeavesTheMarker) {
    root.addAlias("Owner", "owner");
    // The user's own name and an alias the fake database maps to it must log in the same way.
    for (const std::string spelled : {"owner", "Owner"}) {
        SCOPED_TRACE(spelled);
        root.clearLog();
        // Rewritten in each round, because a used pass is deleted.
        writePass(passXml(spelled, "s3cret &amp; more"));
        const Engine engine = invoke();

        // Exactly one result, and it is allow.
        EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
        // The user database's name and entry, whatever the pass spelled.
        const std::vector<std::tuple<std::string, uint32_t, std::string>> expected = {
            {"username", 5, string("owner")},   {"password", 1, string("s3cret & more")},
            {"uid", 1, number(kOwnerUid)},      {"gid", 1, number(kOwnerUid + 1)},
            {"home", 1, string("/home/owner")}, {"longname", 1, string("owner's full name")},
            {"shell", 1, string("/bin/sh")},
        };
        // Asserted first so the loop below never indexes past the recorded values. The comparison
        // is by position, so the order of the context values matters too.
        ASSERT_EQ(engine.context.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(engine.context[i].key, std::get<0>(expected[i]));
            EXPECT_EQ(engine.context[i].flags, std::get<1>(expected[i])) << engine.context[i].key;
            EXPECT_EQ(engine.context[i].bytes, std::get<2>(expected[i])) << engine.context[i].key;
        }
        EXPECT_FALSE(root.exists("var/lib/dev.veyra/restart-pass.plist"));
        // The marker holds the uid in decimal and a newline: "4321\n".
        EXPECT_EQ(root.read("run/dev.veyra.face-check"), std::to_string(kOwnerUid) + "\n");
        struct stat st;
        ASSERT_EQ(::lstat(root.path("run/dev.veyra.face-check").c_str(), &st), 0);
        // Compares only the permission bits; the file type is masked off.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The log names the pass's spelling, for example "pass used for Owner", while the context
        // carries the database name. The stock rule's line comes first.
        EXPECT_EQ(root.log(), (std::vector<std::string>{"stock rule restored, status 0", "pass used for " + spelled}));
    }
}

// Every pass that must not log anyone in: it is gone afterwards, nothing
// reaches the engine but the cancel, no marker is written.
TEST_F(LoginMechanism, UnusablePassesAreDeletedAndIgnored) {
    // One way to plant a pass. log holds the lines expected after stockLine, and stockLine keeps
    // its default except in the state folder case.
    struct Case {
        const char* name;
        std::function<void(LoginMechanism&)> plant;
        std::vector<std::string> log;  // after the stock rule's line
        const char* stockLine = "stock rule restored, status 0";
    };
    // A pass that would log owner in, so that each case fails only for the reason it names.
    const std::string good = passXml("owner", "pw");
    const std::vector<Case> cases = {
        {"no pass at all", [](LoginMechanism&) {}, {}},
        {"readable by the group",
         [&](LoginMechanism& t) { t.writePass(good, 60, 0640); },
         {"pass ignored (written 60 s before boot)"}},
        {"writable by others",
         [&](LoginMechanism& t) { t.writePass(good, 60, 0602); },
         {"pass ignored (written 60 s before boot)"}},
        {"planted after boot",
         [&](LoginMechanism& t) { t.writePass(good, -50); },
         {"pass ignored (written -50 s before boot)"}},
        {"not a property list",
         [](LoginMechanism& t) { t.writePass("user=owner\npassword=pw\n"); },
         {"pass ignored (written 60 s before boot)"}},
        {"cut short",
         [&](LoginMechanism& t) { t.writePass(good.substr(0, good.size() / 2)); },
         {"pass ignored (written 60 s before boot)"}},
        {"an array, not a dictionary",
         [](LoginMechanism& t) {
             // Well-formed, but the top level is an array with no user or password key.
             t.writePass("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>owner</string></array></plist>");
         },
         {"pass ignored (written 60 s before boot)"}},
        {"a user who does not exist", [](LoginMechanism& t) { t.writePass(passXml("ghost", "pw")); }, {}},
        {"an empty password", [](LoginMechanism& t) { t.writePass(passXml("owner", "")); }, {}},
        {"an empty user", [](LoginMechanism& t) { t.writePass(passXml("", "pw")); }, {}},
        {"a password that is a number",
         [](LoginMechanism& t) {
             // The password key holds an integer rather than a string.
             t.writePass(
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>user</key><string>owner</string>"
                 "<key>password</key><integer>1234</integer></dict></plist>");
         },
         {}},
        {"no boot time",
         [&](LoginMechanism& t) {
             // A proc-stat with no btime line. The expected log is 0 minus the pass time (kBoot -
             // 60 = 1699999940), which matches a boot time of 0.
             t.root.write("proc-stat", "cpu  1 2 3\nprocesses 5\n");
             t.writePass(good);
         },
         {"pass ignored (written -1699999940 s before boot)"}},
        {"a group-writable state folder",
         [&](LoginMechanism& t) {
             // Loosening the state folder stops both the pass and the stock rule kept in it from
             // being used, so the first log line changes too.
             t.writePass(good);
             ::chmod(t.root.path("var/lib/dev.veyra").c_str(), 0770);
         },
         {"pass ignored (written 60 s before boot)"},
         "no stock rule to restore"},
    };
    // SetUp runs once for all cases, so the loop puts back what a case changes: the boot time is
    // rewritten first and the state folder is reset to 0700 at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.clearLog();
        writeBootTime();
        c.plant(*this);
        const Engine engine = invoke();
        // Every unusable pass ends with a single cancel and no context values.
        EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
        EXPECT_TRUE(engine.context.empty());
        EXPECT_FALSE(root.exists("var/lib/dev.veyra/restart-pass.plist"));
        EXPECT_FALSE(root.exists("run/dev.veyra.face-check"));
        // The stock line comes first, then the case's own lines. Cases with an empty list (no
        // pass, an unknown user, empty fields, a numeric password) log nothing beyond the stock
        // line.
        std::vector<std::string> log = {c.stockLine};
        log.insert(log.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(root.log(), log);
        ::chmod(root.path("var/lib/dev.veyra").c_str(), 0700);
    }
}

TEST_F(LoginMechanism, PassOfAnotherOwnerIsIgnored) {
    // Handing the file to another uid needs root, so the case is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    writePass(passXml("owner", "pw"));
    // The pass now belongs to uid 1, not to the configured owner (the effective uid, 0 here). The
    // pass must be refused and still deleted.
    ASSERT_EQ(::lchown(root.path("var/lib/dev.veyra/restart-pass.plist").c_str(), 1, 1), 0);
    const Engine engine = invoke();
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
    EXPECT_FALSE(root.exists("var/lib/dev.veyra/restart-pass.plist"));
    EXPECT_FALSE(root.exists("run/dev.veyra.face-check"));
}

// A link in the pass's place is removed, never followed: what it points
// at is neither read nor deleted.
TEST_F(LoginMechanism, PassThatIsALinkIsRemovedNotFollowed) {
    // The target lies outside the state folder and would be acceptable as a pass on its own.
    root.write("elsewhere/pass.plist", passXml("owner", "pw"), 0600);
    ASSERT_EQ(
        ::symlink(root.path("elsewhere/pass.plist").c_str(), root.path("var/lib/dev.veyra/restart-pass.plist").c_str()),
        0);
    // Dates the link rather than its target, because setPassTime uses lutimes.
    setPassTime(kBoot - 60);
    const Engine engine = invoke();
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
    EXPECT_FALSE(root.exists("var/lib/dev.veyra/restart-pass.plist"));
    // The target is neither read into a login nor deleted: its contents are unchanged.
    EXPECT_EQ(root.read("elsewhere/pass.plist"), passXml("owner", "pw"));
}

TEST_F(LoginMechanism, StockRuleIsHandedToTheToolOnEveryInvocation) {
    writePass(passXml("owner", "pw"));
    // The first run uses the pass.
    invoke();
    // A second try, after a failed login: no pass left, the rule restored
    // once more.
    const Engine second = invoke();
    EXPECT_EQ(second.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
    // The tool appends its arguments on each run, so two runs leave two identical lines.
    EXPECT_EQ(root.read("tool-calls"), "write system.login.console\nwrite system.login.console\n");
    // tool-input is overwritten on each run and shows the last input: the stock rule file's
    // content, passed on unchanged.
    EXPECT_EQ(root.read("tool-input"), "<stock rule/>");
    // The stock rule file is handed on, not consumed.
    EXPECT_TRUE(root.exists("var/lib/dev.veyra/stock-login-rule.plist"));
}

TEST_F(LoginMechanism, MissingStockRuleIsLoggedAndThePassStillUsed) {
    ::unlink(root.path("var/lib/dev.veyra/stock-login-rule.plist").c_str());
    writePass(passXml("owner", "pw"));
    const Engine engine = invoke();
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
    // With no stock rule the tool is never started, so its call log is never created.
    EXPECT_FALSE(root.exists("tool-calls"));
    // A missing stock rule is logged but does not stop the pass from being used.
    EXPECT_EQ(root.log(), (std::vector<std::string>{"no stock rule to restore", "pass used for owner"}));
}

// The tool runs as root, so only one that nobody else could have replaced
// is started; its raw wait status is what the log shows.
TEST_F(LoginMechanism, StockRuleToolIsRunOnlyWhenSafe) {
    struct Case {
        const char* name;
        std::function<void(LoginMechanism&)> plant;
        const char* line;
    };
    // Relative to the root, as LoginRoot::write and path expect.
    const std::string tool = "usr/local/lib/veyra/veyra-authdb";
    const std::vector<Case> cases = {
        {"failing with status 3", [&](LoginMechanism& t) { t.root.write(tool, "#!/bin/sh\nexit 3\n", 0755); },
         "stock rule restored, status 768"},
        {"missing", [&](LoginMechanism& t) { ::unlink(t.root.path(tool).c_str()); }, "stock rule restored, status -1"},
        {"writable by its group", [&](LoginMechanism& t) { ::chmod(t.root.path(tool).c_str(), 0775); },
         "stock rule restored, status -1"},
        {"in a folder others may write",
         [&](LoginMechanism& t) { ::chmod(t.root.path("usr/local/lib/veyra").c_str(), 0777); },
         "stock rule restored, status -1"},
        {"a link",
         [&](LoginMechanism& t) {
             // A harmless tool placed elsewhere, reached only through a link at the tool's path.
             t.root.write("elsewhere/tool", "#!/bin/sh\nexit 0\n", 0755);
             ::unlink(t.root.path(tool).c_str());
             ::symlink(t.root.path("elsewhere/tool").c_str(), t.root.path(tool).c_str());
         },
         "stock rule restored, status -1"},
    };
    // Each case calls SetUp again to rewrite the tool as 0755 and restore the stock rule. No pass
    // is planted, so the log holds only the restore line. Exit status 3 shows as 768 (3 × 256, the
    // raw wait status), and every refused tool shows -1, like a missing one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        root.clearLog();
        c.plant(*this);
        invoke();
        EXPECT_EQ(root.log(), std::vector<std::string>{c.line});
        ::chmod(root.path("usr/local/lib/veyra").c_str(), 0755);
    }
}

// Without the marker there would be no face check after the login, so the
// pass is not used; a stale marker that is a link is replaced, its target
// left alone.
TEST_F(LoginMechanism, MarkerDecidesWhetherThePassIsUsed) {
    ::rmdir(root.path("run").c_str());
    // A regular file where the run folder belongs, so the marker cannot be created.
    root.write("run", "not a folder");
    writePass(passXml("owner", "pw"));
    Engine engine = invoke();
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
    EXPECT_TRUE(engine.context.empty());
    // The pass is deleted even when it is not used.
    EXPECT_FALSE(root.exists("var/lib/dev.veyra/restart-pass.plist"));
    EXPECT_EQ(root.log(), (std::vector<std::string>{"stock rule restored, status 0",
                                                    "cannot write the face check marker, pass not used"}));

    ::unlink(root.path("run").c_str());
    // Writing under run recreates it as a folder, now that the plain file is unlinked.
    root.write("run/elsewhere", "keep");
    // A stale marker that is a link to a file which must survive.
    ASSERT_EQ(::symlink(root.path("run/elsewhere").c_str(), root.path("run/dev.veyra.face-check").c_str()), 0);
    writePass(passXml("owner", "pw"));
    engine = invoke();
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
    // Reading follows links. Because the marker now reads the uid while the target still reads
    // "keep", the link was replaced by a regular file rather than written through.
    EXPECT_EQ(root.read("run/elsewhere"), "keep");
    EXPECT_EQ(root.read("run/dev.veyra.face-check"), std::to_string(kOwnerUid) + "\n");
}

}  // namespace
