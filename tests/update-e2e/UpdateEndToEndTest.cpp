// Self-update for real, on loopback: a local HTTPS server serves the feed,
// the image and its signature made by veyra-release with the test's key;
// Veyra built with that key's public half runs from a temporary folder F
// and updates itself, or refuses to and keeps running unchanged.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/linux/update/LinuxUpdate.h"
#include "tests/update/UpdateFakes.h"

// The test's own environment; spawn passes it on whenever the caller supplies no variables of its
// own.
extern char** environ;

namespace fs = std::filesystem;
using namespace UpdateTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every feed and image URL is built on this base, and the server started in startServer listens on
// the same build-time port.
const std::string base = "https://127.0.0.1:" + std::to_string(UPDATE_E2E_PORT) + "/";
// Prefix of the log line for a refused or failed install; the cases strip it to find the matching
// "update status: failed" line.
const std::string stopped = "update failed: ";

// Starts argv[0] by its full path, since posix_spawn does no PATH search. Stdin comes from
// /dev/null, and stdout and stderr are both appended to `output`. An empty env means the test's
// environment. Returns the pid, or -1 when the spawn failed.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
    // Raw pointers into strings owned by argv and env; they stay valid through the posix_spawn
    // call because those vectors outlive it.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps whatever an earlier process wrote to the same file, and 0600 applies only
    // when the file is created.
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after the open, so descriptor 2 becomes a copy of the output file and errors interleave
    // in order with normal output.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; any nonzero value becomes -1
    // below.
    const int failed = posix_spawn(&pid, cargv[0], &files, nullptr, cargv.data(), env.empty() ? environ : cenv.data());
    posix_spawn_file_actions_destroy(&files);
    return failed ? -1 : pid;
}

// Runs a program to its end with the test's environment and returns its exit code, or -1 when it
// could not start or was ended by a signal.
int run(const std::vector<std::string>& argv, const fs::path& output = "/dev/null") {
    const pid_t pid = spawn(argv, {}, output);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A process ended by a signal has no exit code, so it reads as -1 and can never pass as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whole file as bytes; a missing file gives an empty string, so the polling loops can read a log
// before it exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void makeCertificate(const fs::path& pem, const fs::path& key) {
    ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                   "-keyout", key.string(), "-out", pem.string()}),
              0);
}

// A tar image of `bundle` as Veyra.app, with extra entries: {name, kind, content}
// where kind is 'f' (file), 'l' (link).
struct Extra {
    // Path inside the tar, used verbatim, e.g. "Veyra.app/bin/passwd".
    std::string name;
    char kind;
    // A file's bytes, or a link's target.
    std::string content;
};
// Writes a gzip pax tar. Veyra.app comes first as a folder, then every file and folder under
// `bundle` with its permission bits, then the `extra` entries unchanged, so an image can carry
// paths the installer must refuse.
void writeImage(const fs::path& bundle, const fs::path& out, const std::vector<Extra>& extra) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    // The bundle itself leads, so the top folder's entry precedes its contents.
    std::vector<fs::path> paths{bundle};
    for (const auto& e : fs::recursive_directory_iterator(bundle)) paths.push_back(e.path());
    // Kind 'd' is a folder. Only 'f' entries get a size and data; a link's target travels in its
    // header.
    const auto add = [&](const std::string& name, char kind, const std::string& content, unsigned mode) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_perm(entry, mode);
        if (kind == 'd') archive_entry_set_filetype(entry, AE_IFDIR);
        if (kind == 'l') {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, content.c_str());
        }
        if (kind == 'f') {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        }
        archive_write_header(a, entry);
        // Data must follow its own header and match the size set above.
        if (kind == 'f') archive_write_data(a, content.data(), content.size());
        archive_entry_free(entry);
    };
    for (const fs::path& p : paths) {
        // Appended piece by piece: "literal" + a temporary string trips GCC
        // 12's -Wrestrict false positive at -O3.
        std::string name = "Veyra.app";
        // Relative path under the top name, e.g. <bundle>/bin/veyra becomes Veyra.app/bin/veyra.
        if (p != bundle) {
            name += '/';
            name += p.lexically_relative(bundle).native();
        }
        // Only the rwx bits for owner, group and others survive, e.g. 0755 for the executable.
        const auto mode = static_cast<unsigned>(fs::status(p).permissions()) & 0777;
        if (fs::is_directory(p))
            add(name, 'd', "", mode);
        else
            add(name, 'f', readFile(p), mode);
    }
    // Extras always get 0644 and come after the real tree.
    for (const Extra& e : extra) add(e.name, e.kind, e.content, 0644);
    // Closing writes the gzip trailer; free then releases the handle.
    archive_write_close(a);
    archive_write_free(a);
}

// The suite shares one work folder, the TLS files, a built 1.0 bundle and one HTTPS server. Each
// case gets a case folder of its own with an installed copy, a home and a temporary folder.
class UpdateEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The relaunched copy outlives the copy that started it; as its
        // subreaper the test can still see and end it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Everything the suite writes goes here except the certificates and signing key, which sit
        // under UPDATE_E2E_DIR.
        work = makeTemporaryFolder("veyra-update-e2e");
        // An empty path would make every later path relative to the current directory.
        ASSERT_FALSE(work.empty());
        // Certificates are made afresh on each run. The "other" pair lets a case serve with a
        // certificate the application should refuse.
        tls = fs::path(UPDATE_E2E_DIR) / "tls";
        fs::create_directories(tls);
        makeCertificate(tls / "trusted.pem", tls / "trusted.key");
        makeCertificate(tls / "other.pem", tls / "other.key");
        secretKey = fs::path(UPDATE_E2E_DIR) / "update-e2e.secret";

        // The bundle as a build leaves it, at version 1.0.
        built = work / "built/Veyra.app";
        // bin/veyra, Resources and Info.plist at 1.0. SetUp copies this tree for each case, and
        // newVersion copies it for each new version.
        fs::create_directories(built / "bin");
        fs::copy_file(UPDATE_E2E_APP, built / "bin/veyra");
        fs::copy(VEYRA_TEST_RESOURCES, built / "Resources", fs::copy_options::recursive);
        std::ofstream(built / "Info.plist") << infoPlist("dev.veyra.app", "1.0");
        // The server's document root; SetUp empties it before each case.
        www = work / "www";
        fs::create_directories(www);
        startServer("trusted");
    }
    static void TearDownTestSuite() {
        stopServer();
        removeTree(work);
    }
    // Restarts the server with the named pair and waits up to 10 s for "ready" in its log.
    static void startServer(const std::string& certificate) {
        stopServer();
        server = spawn({"/usr/bin/python3", UPDATE_E2E_SERVER, std::to_string(UPDATE_E2E_PORT), www.string(),
                        (tls / (certificate + ".pem")).string(), (tls / (certificate + ".key")).string()},
                       {}, work / "server.log");
        ASSERT_GT(server, 0);
        const auto deadline = Clock::now() + 10s;
        // Polls every 20 ms; readFile gives an empty string until the log exists.
        while (readFile(work / "server.log").find("ready") == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // Another run's server on the same port would answer with its own
        // certificate and fail every case in ways that hide the cause.
        ASSERT_NE(readFile(work / "server.log").find("ready"), std::string::npos)
            << "the test's HTTPS server did not start:\n"
            << readFile(work / "server.log");
        // Truncating drops the startup lines, so a later search for "GET" only sees requests made
        // after the start.
        std::ofstream(work / "server.log", std::ios::trunc);
    }
    static void stopServer() {
        // Idempotent: server is -1 whenever no server runs. Kill, then reap.
        if (server <= 0) return;
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        server = -1;
    }

    void SetUp() override {
        // Counts every SetUp in the program, including those the table-driven tests call by hand,
        // so each gets a fresh case-N folder.
        static int n = 0;
        folder = work / ("case-" + std::to_string(++n));
        applications = folder / "Applications";
        app = applications / "Veyra.app";
        home = folder / "home";
        tmp = folder / "tmp";
        for (const fs::path& p : {applications, home / "runtime", tmp}) fs::create_directories(p);
        // Owner-only, as the XDG base directory spec requires for XDG_RUNTIME_DIR.
        fs::permissions(home / "runtime", fs::perms::owner_all);
        fs::copy(built, app, fs::copy_options::recursive);
        // The reference that expectUntouchedAndRunning compares the bundle against.
        installed = snapshot(app);
        // Clears the previous case's feed and images but keeps the folder the server serves.
        for (const auto& e : fs::directory_iterator(www)) fs::remove_all(e.path());
    }
    void TearDown() override {
        // Every copy of the application this test started, old and new.
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = readFile(e.path() / "stat");
            // The command name in parentheses may itself hold spaces or ')', so fields are read
            // after the last ')'. The state comes first, then the parent pid.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            // close + 2 skips ") ".
            std::istringstream rest(stat.substr(close + 2));
            char state;
            int parent = 0;
            rest >> state >> parent;
            // Entries such as "self" turn into 0 and are skipped; non-process entries already
            // stopped at the missing ')'.
            const int pid = std::atoi(e.path().filename().c_str());
            // The server is also a child, so it is spared and stays up for the next case.
            if (pid > 0 && parent == ::getpid() && pid != server) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Prints the application's log and combined output, which would otherwise vanish with the
        // work folder.
        if (HasFailure()) std::cerr << "log:\n" << log() << "output:\n" << readFile(folder / "output") << '\n';
    }

    // The new version: the installed bundle with another Info.plist, and
    // whatever `change` does to it.
    fs::path newVersion(const std::string& version, const std::string& identifier = "dev.veyra.app",
                        const std::function<void(const fs::path&)>& change = {}) {
        // Version and identifier in the folder name keep several new versions within one case
        // apart.
        const fs::path bundle = folder / ("new-" + version + "-" + identifier) / "Veyra.app";
        fs::create_directories(bundle.parent_path());
        fs::copy(built, bundle, fs::copy_options::recursive);
        // trunc replaces the Info.plist copied from the build.
        std::ofstream(bundle / "Info.plist", std::ios::trunc) << infoPlist(identifier, version);
        // Runs last, so it can change anything, the new Info.plist included.
        if (change) change(bundle);
        return bundle;
    }
    // Serves `image` with its signature and a feed offering `version`.
    void offer(const fs::path& image, const std::string& version) {
        // Always served under this one name, and the feed names the signature as the same name
        // plus .sig.
        const fs::path served = www / "Veyra.tar.gz";
        // Skipped when the image already is the served file, because copying a file onto itself
        // fails.
        if (image != served) fs::copy_file(image, served, fs::copy_options::overwrite_existing);
        ASSERT_EQ(run({UPDATE_E2E_RELEASE, "sign", secretKey.string(), served.string()}), 0);
        // The offered version can differ from the one inside the image, which the not-newer cases
        // rely on.
        std::ofstream(www / "appcast.json", std::ios::trunc)
            << R"({"version":")" << version << R"(","dmg":")" << base << R"(Veyra.tar.gz","signature":")" << base
            << R"(Veyra.tar.gz.sig"})";
    }
    void publish(const fs::path& bundle) {
        // veyra-release builds, signs and places the image and feed itself; the first test finds
        // its image as Veyra-2.0.tar.gz.
        ASSERT_EQ(run({UPDATE_E2E_RELEASE, "publish", secretKey.string(), bundle.string(), base, www.string()}), 0);
    }

    pid_t startApp() {
        // A minimal environment: home, runtime and temporary folders inside this case's folder,
        // the offscreen Qt platform, a camera path that SetUp never creates, and PATH limited to
        // system folders.
        const pid_t pid =
            spawn({(app / "bin/veyra").string()},
                  {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "TMPDIR=" + tmp.string(),
                   "QT_QPA_PLATFORM=offscreen", "VEYRA_CAMERA=" + (home / "no-camera").string(), "PATH=/usr/bin:/bin"},
                  folder / "output");
        EXPECT_GT(pid, 0);
        return pid;
    }
    // Empty until the application writes its log.
    std::string log() const { return readFile(home / ".local/state/veyra/Veyra.log"); }
    // Rereads the whole log every 5 ms until `text` appears or `limit` passes.
    bool waitForLog(const std::string& text, std::chrono::seconds limit = 60s) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    static bool running(pid_t pid) {
        int status = 0;
        // A nonblocking wait returns 0 for a child still running. An exited child is reaped here,
        // so any later call returns -1, which also reads as false.
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }
    // After a refusal: the bundle as installed, nothing beside it, nothing
    // left in the temporary folder, and the application still running.
    void expectUntouchedAndRunning(pid_t pid, const std::string& why) {
        EXPECT_EQ(snapshot(app), installed) << why;
        EXPECT_FALSE(fs::exists(applications / ".Veyra-previous.app")) << why;
        // tmp is the case's TMPDIR, so empty means no leftover download or staging copy.
        EXPECT_TRUE(fs::is_empty(tmp)) << why;
        EXPECT_TRUE(running(pid)) << why;
    }

    static inline fs::path work, tls, built, www, secretKey;
    // -1 means no server; stopServer and TearDown both test for it.
    static inline pid_t server = -1;
    fs::path folder, applications, app, home, tmp;
    std::string installed;
};

TEST_F(UpdateEndToEnd, ANewerVersionIsDownloadedVerifiedSwappedInAndStarted) {
    const fs::path bundle = newVersion("2.0");
    publish(bundle);
    // Recorded before the update, to compare with what ends up at app.
    const std::string offered = snapshot(bundle, false);
    std::uintmax_t bundleSize = 0;
    for (const auto& e : fs::recursive_directory_iterator(bundle))
        if (e.is_regular_file()) bundleSize += e.file_size();
    // The name publish gave the image; it is used only for the figures line.
    const auto imageSize = fs::file_size(www / "Veyra-2.0.tar.gz");

    const pid_t old = startApp();
    // Reaped as soon as it ends, the way a desktop's launcher reaps it: the
    // new copy waits for the old one's process to be gone, zombie included.
    std::atomic<bool> oldEnded = false;
    // Reaps old concurrently; an unreaped zombie would keep the new copy waiting.
    std::thread reaper([&] {
        int status = 0;
        ::waitpid(old, &status, 0);
        oldEnded = true;
    });
    // Kills and joins on every exit, ASSERT returns included; destroying a joinable std::thread
    // would call std::terminate.
    struct Join {
        std::thread& t;
        pid_t pid;
        ~Join() {
            ::kill(pid, SIGKILL);
            t.join();
        }
    } join{reaper, old};
    // "downloading 0.000000" marks the download's start, which is the moment the start-up time is
    // measured from.
    ASSERT_TRUE(waitForLog("update status: downloading 0.000000", 30s));
    const auto pressed = Clock::now();
    ASSERT_TRUE(waitForLog("started after an update", 60s));
    const auto startedAfter = Clock::now() - pressed;

    const std::string text = log();
    EXPECT_NE(text.find("update status: available 2.0"), std::string::npos);
    std::size_t between = 0;
    // 27 is the length of "update status: downloading ", so atof reads the fraction right after
    // it.
    for (std::size_t at = text.find("update status: downloading "); at != std::string::npos;
         at = text.find("update status: downloading ", at + 1)) {
        const double fraction = std::atof(text.c_str() + at + 27);
        // Only fractions strictly between 0 and 1 count as progress on the way.
        if (fraction > 0.0 && fraction < 1.0) ++between;
    }
    EXPECT_GE(between, 3u) << "progress on the way";
    EXPECT_NE(text.find("update status: downloading 1.000000"), std::string::npos);
    EXPECT_NE(text.find("update status: installing"), std::string::npos);
    EXPECT_NE(text.find("update: installed 2.0"), std::string::npos);
    EXPECT_TRUE(oldEnded) << "the old copy quit once the new one had started";
    EXPECT_EQ(snapshot(app, false), offered) << "the bundle in its place is the image's";
    // The new copy's start removes the kept old version.
    EXPECT_FALSE(fs::exists(applications / ".Veyra-previous.app"));
    EXPECT_FALSE(fs::exists(applications / ".Veyra-incoming.app"));
    EXPECT_TRUE(fs::is_empty(tmp));

    std::cout << "[ figures  ] image " << imageSize / 1000000.0 << " MB (bundle " << bundleSize / 1000000.0
              << " MB): Update Now to the new copy's start-up line "
              << std::chrono::duration_cast<std::chrono::milliseconds>(startedAfter).count() << " ms\n";
    if (std::getenv("UPDATE_E2E_SHOW_LOG")) std::cout << log();
}

TEST_F(UpdateEndToEnd, ANewVersionThatCannotStartLeavesTheOldOneRunning) {
    // Replaces the executable with a script that exits 1 at once.
    publish(newVersion("2.0", "dev.veyra.app", [](const fs::path& b) {
        fs::remove(b / "bin/veyra");
        std::ofstream(b / "bin/veyra") << "#!/bin/sh\nexit 1\n";
        fs::permissions(b / "bin/veyra", fs::perms(0755));
    }));
    const pid_t old = startApp();
    ASSERT_TRUE(waitForLog(stopped + "The new version did not start, so the current version was kept."));
    EXPECT_TRUE(
        waitForLog("update status: failed The new version did not start, so the current version was kept.", 5s));
    expectUntouchedAndRunning(old, "did not start");
}

TEST_F(UpdateEndToEnd, RefusedImagesChangeNothing) {
    // Each case arranges the served files, starts a fresh copy and waits for its expected line;
    // every case must leave the installed bundle untouched.
    const std::string signature = "The update failed its signature check, so it was not installed.";
    const std::string notNewer = "The update is not a newer version of Veyra, so it was not installed.";
    const std::string hdiutil = "The update could not be installed (hdiutil failed).";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"signature off by one character",
         [&] {
             publish(newVersion("2.0"));
             std::string sig = readFile(www / "Veyra-2.0.tar.gz.sig");
             // Any character other than 'A' becomes 'A', and 'A' becomes 'B', so the signature
             // always changes.
             sig[5] = sig[5] == 'A' ? 'B' : 'A';
             std::ofstream(www / "Veyra-2.0.tar.gz.sig", std::ios::trunc) << sig;
         },
         stopped + signature},
        {"signature by another key",
         [&] {
             publish(newVersion("2.0"));
             const fs::path other = folder / "other.secret";
             ASSERT_EQ(run({UPDATE_E2E_RELEASE, "keygen", other.string()}), 0);
             // Signs the published image again with a key the application was not built with.
             ASSERT_EQ(run({UPDATE_E2E_RELEASE, "sign", other.string(), (www / "Veyra-2.0.tar.gz").string()}), 0);
         },
         stopped + signature},
        {"another identifier", [&] { publish(newVersion("2.0", "org.example.other")); }, stopped + notNewer},
        {"the image holds the installed version",
         [&] {
             // The image holds 1.0 while the feed offers 2.0, so only the version inside the image
             // can give it away.
             writeImage(newVersion("1.0"), folder / "image.tar.gz", {});
             offer(folder / "image.tar.gz", "2.0");
         },
         stopped + notNewer},
        {"the image holds an older version",
         [&] {
             writeImage(newVersion("0.9"), folder / "image.tar.gz", {});
             offer(folder / "image.tar.gz", "2.0");
         },
         stopped + notNewer},
        {"the feed offers the same version", [&] { publish(newVersion("1.0")); }, "update status: up to date"},
        {"the feed offers an older one", [&] { publish(newVersion("0.9")); }, "update status: up to date"},
        {"a truncated image",
         [&] {
             writeImage(newVersion("2.0"), folder / "image.tar.gz", {});
             // Cut to half its size, so decompression fails partway through.
             fs::resize_file(folder / "image.tar.gz", fs::file_size(folder / "image.tar.gz") / 2);
             offer(folder / "image.tar.gz", "2.0");
         },
         stopped + hdiutil},
        {"an image with a ../ path",
         [&] {
             // An entry whose path climbs out of the bundle; the loop checks that nothing named
             // "escaped" appears beside the case folders.
             writeImage(newVersion("2.0"), folder / "image.tar.gz", {{"Veyra.app/../../escaped", 'f', "x"}});
             offer(folder / "image.tar.gz", "2.0");
         },
         stopped + hdiutil},
        {"an image with an absolute link",
         [&] {
             // A link in the bundle whose target is an absolute path outside it.
             writeImage(newVersion("2.0"), folder / "image.tar.gz", {{"Veyra.app/bin/passwd", 'l', "/etc/passwd"}});
             offer(folder / "image.tar.gz", "2.0");
         },
         stopped + hdiutil},
        {"a 404 feed", [] {}, "update check: The update server did not answer."},
        {"a malformed feed", [&] { std::ofstream(www / "appcast.json") << R"({"version": "2.0", "dmg")"; },
         "update check: the feed cannot be read: not JSON"},
        {"a feed without signature",
         [&] {
             publish(newVersion("2.0"));
             // Rewrites the feed without its "signature" field.
             std::ofstream(www / "appcast.json", std::ios::trunc)
                 << R"({"version":"2.0","dmg":")" << base << R"(Veyra-2.0.tar.gz"})";
         },
         "update check: the feed cannot be read: no \"signature\""},
    };
    // TearDown and SetUp run by hand, so each case kills the last case's copies and starts in a
    // fresh folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        const pid_t pid = startApp();
        // The first case that fails stops the rest.
        ASSERT_TRUE(waitForLog(c.logged)) << log();
        EXPECT_FALSE(fs::exists(folder.parent_path() / "escaped"));
        // A refused install ends failed; a failed check on schedule idle.
        if (c.logged.starts_with(stopped)) {
            // The failed status carries the same message without the "update failed: " prefix.
            EXPECT_TRUE(waitForLog("update status: failed " + c.logged.substr(stopped.size()), 5s));
        }
        if (c.logged.starts_with("update check: ")) {
            EXPECT_TRUE(waitForLog("update status: idle", 5s));
        }
        expectUntouchedAndRunning(pid, c.name);
    }
}

TEST_F(UpdateEndToEnd, AServerThatIsNotTrustedIsNotAsked) {
    publish(newVersion("2.0"));
    // Published first; www survives the restart with the other certificate.
    startServer("other");
    const pid_t pid = startApp();
    const bool refused = waitForLog("update check: SSL peer certificate or SSH remote key was not OK");
    // Restored before the assertion, because a failed ASSERT returns at once and later tests
    // expect the trusted server.
    startServer("trusted");
    ASSERT_TRUE(refused) << log();
    EXPECT_TRUE(waitForLog("update status: idle", 5s));
    // The log was truncated at the server's start, so any GET would have come from this case's
    // application.
    EXPECT_EQ(readFile(work / "server.log").find("GET"), std::string::npos);
    expectUntouchedAndRunning(pid, "untrusted");
}

TEST_F(UpdateEndToEnd, AStallingServerIsGivenUpAfterItsTimeLimit) {
    struct Case {
        const char* name;
        const char* stall;
        std::chrono::seconds limit;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"the feed", "appcast.json", 20s, "update check: Timeout was reached"},
        {"the image", "Veyra-2.0.tar.gz", 60s, "update failed: Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        publish(newVersion("2.0"));
        // Names, in .stall in the served folder, the file the server is to stall on.
        std::ofstream(www / ".stall") << c.stall;
        const pid_t pid = startApp();
        const auto began = Clock::now();
        // The wait exceeds the limit by 30 s, so giving up late fails on the timing checks, not on
        // the wait.
        ASSERT_TRUE(waitForLog(c.logged, c.limit + 30s)) << log();
        const auto took = Clock::now() - began;
        // E.g. for the feed, the give-up must land between 19 s and 30 s after start.
        EXPECT_GE(took, c.limit - 1s);
        EXPECT_LE(took, c.limit + 10s);
        expectUntouchedAndRunning(pid, c.name);
    }
}

TEST_F(UpdateEndToEnd, AFullDiskDuringTheCopyChangesNothing) {
    // Mounting a file system needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system for F";
    // F on a file system with room for the installed bundle and half as
    // much again: the staging copy cannot fit.
    const auto size = [](const fs::path& root) {
        std::uintmax_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    };
    const std::uintmax_t bundleSize = size(app);
    removeTree(app);
    // 1.5 times the bundle plus 1 MiB (1 << 20 bytes); e.g. a 40 MB bundle gives about 61 MB, room
    // for the installed copy but not for a second full one.
    const std::string options = "size=" + std::to_string(bundleSize * 3 / 2 + (1 << 20));
    // tmpfs is mounted over the now-empty Applications folder.
    ASSERT_EQ(::mount("tmpfs", applications.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        // A lazy detach, so files still held open do not block the unmount.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{applications};
    // Reinstalls the bundle onto the small file system and records it again.
    fs::copy(built, app, fs::copy_options::recursive);
    installed = snapshot(app);
    publish(newVersion("2.0"));
    const pid_t pid = startApp();
    ASSERT_TRUE(waitForLog(stopped + "The update could not be installed (ditto failed)."));
    EXPECT_EQ(snapshot(app), installed);
    EXPECT_FALSE(fs::exists(applications / ".Veyra-previous.app"));
    EXPECT_TRUE(running(pid));
    // Kills the running copies before Unmount's destructor detaches the mount; the TearDown that
    // gtest runs afterwards finds nothing left.
    TearDown();
}

}  // namespace
