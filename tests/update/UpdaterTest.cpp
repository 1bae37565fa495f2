// The updater's rules against fakes of the network, the image tools and the
// relaunch: versions, the feed, check outcomes and schedule, signatures,
// every refusal of the swap in its order, and a whole install.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/core/Dispatch.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"
#include "tests/update/UpdateFakes.h"

namespace fs = std::filesystem;
using namespace UpdateTest;
using namespace std::chrono_literals;

namespace {

// The feed URL used by every fixture test; FakeHttp answers it through http->answers[feed].
constexpr const char* feed = "https://updates.example/appcast.json";

// isNewer(a, b) is true only when a is strictly newer; each pair states the rule it checks, e.g.
// "1.10" against "1.9" compares 10 with 9, not the text.
TEST(UpdaterVersions, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const std::vector<Case> cases{
        {"1.10", "1.9", true},                 // numbers, not text
        {"1.9", "1.10", false},                //
        {"1.2", "1.2.0", false},               // a missing place counts as 0
        {"1.2.0", "1.2", false},               //
        {"1.2.1", "1.2", true},                //
        {"2.0b3", "2.0", false},               // only the leading digits of a piece count
        {"2.1b3", "2.0", true},                //
        {"v1", "0", false},                    // "v1" is no number: 0
        {"1..2", "1.2", false},                // empty pieces are dropped
        {"2.0", "1.9.9", true},                //
        {"1", "0", true},                      // a bundle without a version compares as "0"
        {"0.0", "0", false},                   //
        {"99999999999999999999", "1", false},  // digits that do not parse count as 0
        {"", "0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Updater::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A manifest decodes only when version is a string and dmg and signature are URLs with a host;
// every refusal must fill `why`, and keys the decoder does not know are ignored.
TEST(UpdaterFeed, DecodesOnlyCompleteDocuments) {
    struct Case {
        const char* name;
        const char* body;
        bool decodes;
    };
    const std::vector<Case> cases{
        {"complete", R"({"version":"v2.0","dmg":"https://h/V.tar.gz","signature":"https://h/V.sig"})", true},
        {"unknown keys ignored", R"({"version":"2","dmg":"https://h/a","signature":"https://h/b","notes":1})", true},
        {"no signature", R"({"version":"2.0","dmg":"https://h/a"})", false},
        {"no version", R"({"dmg":"https://h/a","signature":"https://h/b"})", false},
        {"version a number", R"({"version":2,"dmg":"https://h/a","signature":"https://h/b"})", false},
        {"dmg not a URL", R"({"version":"2","dmg":"Veyra.tar.gz","signature":"https://h/b"})", false},
        {"signature without host", R"({"version":"2","dmg":"https://h/a","signature":"https:///b"})", false},
        {"not an object", R"(["2.0"])", false},
        {"not JSON", "<html>404</html>", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto manifest = Updater::decodeManifest(c.body, &why);
        EXPECT_EQ(manifest.has_value(), c.decodes) << c.name << ": " << why;
        if (!c.decodes) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    // Called without the `why` pointer; the version is kept as written, its "v" included.
    EXPECT_EQ(Updater::decodeManifest(R"({"version":"v2.0","dmg":"https://h/a","signature":"https://h/b"})")->version,
              "v2.0");
}

// An installed Veyra.app 1.0 in a private folder F, a private home for the
// log and settings, and an updater on fakes.
class UpdaterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeTemporaryFolder("veyra-updater");
        ASSERT_FALSE(root.empty());
        // Points the log and settings at root/home; the log's folder is created so log lines can
        // be written.
        Store::useHome(root / "home");
        fs::create_directories(Store::logURL().parent_path());
        folder = root / "Applications";
        app = folder / "Veyra.app";
        // Installed 1.0 in root/Applications; offered 2.0 in root/image, which FakeTools copies to
        // the mount point on attach.
        makeBundle(app, "dev.veyra.app", "1.0");
        fs::create_directories(root / "tmp");
        http = std::make_shared<FakeHttp>();
        tools = std::make_shared<FakeTools>();
        tools->imageFolder = root / "image";
        makeBundle(root / "image/Veyra.app", "dev.veyra.app", "2.0");

        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        // sodium_init must succeed before the key pair is made; the public key goes into env as
        // Base64, and secretKey signs test images through signature().
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, secretKey);
        publicKey = UpdateCrypto::encodeBase64(std::vector<std::uint8_t>(pk, pk + sizeof pk));

        env.feedURL = feed;
        env.publicKey = publicKey;
        env.http = http;
        env.tools = tools;
        env.bundle = app;
        env.temporaryDirectory = root / "tmp";
        env.bundleInfo = readBundleInfo;
        env.isWritable = isWritableFolder;
        // Records the arguments and the version found at the bundle's path when relaunched, and
        // returns relaunchFailure, where no value means the new copy started.
        env.openNewInstance = [this](const fs::path& bundle, const std::vector<std::string>& args) {
            relaunchedWith = args;
            relaunchedVersion = readBundleInfo(bundle).version.value_or("");
            return relaunchFailure;
        };
        // The process id the updater is expected to pass on after --after-update.
        env.processIdentifier = [] { return 4242; };
        env.terminate = [this] { terminated = true; };
        env.readCheckAutomatically = [this] { return storedSetting; };
        env.writeCheckAutomatically = [this](bool on) { storedSetting = on; };
        int n = 0;
        // `n` is captured by value into a mutable lambda, so successive calls return UUID-1,
        // UUID-2 and so on.
        env.randomUUID = [n]() mutable { return "UUID-" + std::to_string(++n); };
        // A short first delay and interval let the schedule test see several checks within its 400
        // ms waits.
        env.firstCheckDelay = 50ms;
        env.checkInterval = 100ms;
    }
    void TearDown() override {
        // Waits for queued log writes before removing the folder they write into.
        logQueue().sync([] {});
        fs::remove_all(root);
    }

    // Serves a feed offering `version` with fixed image and signature URLs.
    void offer(const std::string& version) {
        http->answers[feed] = {
            200, R"({"version":")" + version + R"(","dmg":"https://h/Veyra.tar.gz","signature":"https://h/Veyra.sig"})",
            ""};
    }
    // A detached signature over `bytes` with the fixture's secret key, in Base64 as
    // verifySignature reads it.
    std::string signature(const std::string& bytes) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secretKey);
        return UpdateCrypto::encodeBase64(std::vector<std::uint8_t>(sig, sig + sizeof sig));
    }
    // Runs the main queue until `done` or a few seconds have passed.
    bool until(const std::function<bool()>& done) { return Dispatch::runMain(done, 10s); }
    std::string logText() {
        // Flushes log writes queued before reading, so the text includes lines from the work just
        // done.
        logQueue().sync([] {});
        std::ifstream in(Store::logURL());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root, folder, app;
    std::shared_ptr<FakeHttp> http;
    std::shared_ptr<FakeTools> tools;
    Updater::Environment env;
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    std::string publicKey;
    std::optional<bool> storedSetting;
    std::optional<std::string> relaunchFailure;
    std::vector<std::string> relaunchedWith;
    std::string relaunchedVersion;
    bool terminated = false;
};

// Each answer of the feed must end in one status; showErrors true stands for a manual check and
// false for a scheduled one, and a failure shows as Failed only on a manual check, otherwise as
// Idle, while being logged either way.
TEST_F(UpdaterFixture, ACheckEndsInTheStatusItsAnswerCalls) {
    const std::string failed = UpdateText::checkFailed;
    struct Case {
        const char* name;
        FakeHttp::Answer answer;
        bool showErrors;
        Updater::Status expected;
        const char* logged;  // nothing when empty
    };
    // The offered "v2.0" is expected in Available as "2.0", without the "v".
    const std::string offer2 = R"({"version":"v2.0","dmg":"https://h/a","signature":"https://h/b"})";
    const std::vector<Case> cases{
        {"newer, with a v", {200, offer2, ""}, false, Updater::Available{{"2.0", "https://h/a", "https://h/b"}}, ""},
        {"same version",
         {200, R"({"version":"1.0","dmg":"https://h/a","signature":"https://h/b"})", ""},
         true,
         Updater::UpToDate{},
         ""},
        {"older version",
         {200, R"({"version":"0.9","dmg":"https://h/a","signature":"https://h/b"})", ""},
         true,
         Updater::UpToDate{},
         ""},
        {"404 by hand",
         {404, "not here", ""},
         true,
         Updater::Failed{failed},
         "update check: The update server did not answer."},
        {"404 on schedule",
         {404, "not here", ""},
         false,
         Updater::Idle{},
         "update check: The update server did not answer."},
        {"no signature",
         {200, R"({"version":"2.0","dmg":"https://h/a"})", ""},
         true,
         Updater::Failed{failed},
         "update check: the feed cannot be read: no \"signature\""},
        {"malformed", {200, "{\"version\":", ""}, false, Updater::Idle{}, "update check: the feed cannot be read"},
        {"transport",
         {0, "", "SSL certificate problem: self-signed certificate"},
         true,
         Updater::Failed{failed},
         "update check: SSL certificate problem"},
    };
    for (const Case& c : cases) {
        http->answers[feed] = c.answer;
        // A new Updater per case on the same fakes, so no status carries over between cases.
        Updater updater(env);
        std::vector<Updater::Status> seen;
        updater.observe([&] { seen.push_back(updater.status()); });
        updater.check(c.showErrors);
        // check sets Checking at once, before any answer arrives.
        EXPECT_EQ(updater.status(), Updater::Status(Updater::Checking{})) << c.name;
        ASSERT_TRUE(until([&] { return !std::holds_alternative<Updater::Checking>(updater.status()); })) << c.name;
        EXPECT_EQ(updater.status(), c.expected) << c.name;
        if (*c.logged) {
            EXPECT_NE(logText().find(c.logged), std::string::npos) << c.name << "\n" << logText();
        }
        // Exactly two reports: one for Checking and one for the final status.
        EXPECT_EQ(seen.size(), 2u) << c.name;
    }
    // The request itself: the feed, JSON asked for, 20 s.
    EXPECT_EQ(http->requests.back(), feed);
    // The last request is the one made by the last case, which is enough to check the request's
    // form.
    EXPECT_EQ(http->headers.back(), std::vector<std::string>{"Accept: application/json"});
    EXPECT_EQ(http->timeouts.back(), 20s);
}

TEST_F(UpdaterFixture, TheScheduleChecksOnlyWhenAllowedAndNothingElseIsGoingOn) {
    // An up-to-date answer keeps the schedule going, unlike an offer, which stays.
    offer("1.0");  // up to date: the schedule keeps checking
    {
        storedSetting = false;
        Updater updater(env);
        EXPECT_FALSE(updater.checkAutomatically());
        updater.startAutomaticChecks();
        // The predicate never holds, so the main queue runs for the full 400 ms, well past the 50
        // ms first delay and several 100 ms intervals.
        Dispatch::runMain([] { return false; }, 400ms);
        EXPECT_EQ(http->count(), 0u) << "setting off: neither the first check nor the timer asks the feed";
        updater.check(true);
        ASSERT_TRUE(until([&] { return std::holds_alternative<Updater::UpToDate>(updater.status()); }));
        EXPECT_EQ(http->count(), 1u) << "a manual check still works";
    }
    {
        // No stored setting, which the updater reads as on.
        storedSetting.reset();
        Updater updater(env);
        EXPECT_TRUE(updater.checkAutomatically()) << "on unless stored otherwise";
        updater.startAutomaticChecks();
        const std::size_t before = http->count();
        // At least three requests: the first check and two ticks of the 100 ms timer.
        ASSERT_TRUE(until([&] { return http->count() >= before + 3; })) << "first check and the timer's";
    }
    {
        // A failure left by a manual check stays; so does an offer.
        http->answers[feed] = {500, "", ""};
        // A 500 answer on a manual check leaves Failed.
        Updater updater(env);
        updater.check(true);
        ASSERT_TRUE(until([&] { return std::holds_alternative<Updater::Failed>(updater.status()); }));
        const std::size_t before = http->count();
        // With Failed left by the manual check, neither the first check nor the timer may ask the
        // feed, and the status stays Failed.
        updater.startAutomaticChecks();
        Dispatch::runMain([] { return false; }, 400ms);
        EXPECT_EQ(http->count(), before);
        EXPECT_TRUE(std::holds_alternative<Updater::Failed>(updater.status()));
    }
    {
        Updater updater(env);
        // Each call goes straight to writeCheckAutomatically, both off and on.
        updater.setCheckAutomatically(false);
        EXPECT_EQ(storedSetting, false) << "every change is written back";
        updater.setCheckAutomatically(true);
        EXPECT_EQ(storedSetting, true);
    }
}

// startAutomaticChecks removes the .Veyra-previous.app beside the bundle before returning, and
// leaves the bundle itself in place.
TEST_F(UpdaterFixture, StartingRemovesTheKeptPreviousVersion) {
    makeBundle(folder / ".Veyra-previous.app", "dev.veyra.app", "0.9");
    Updater updater(env);
    updater.startAutomaticChecks();
    EXPECT_FALSE(fs::exists(folder / ".Veyra-previous.app"));
    EXPECT_TRUE(fs::exists(app / "Info.plist"));
}

TEST_F(UpdaterFixture, SignaturesAreCheckedAgainstTheCompiledKey) {
    const fs::path image = root / "image.tar";
    std::ofstream(image, std::ios::binary) << "the image's bytes";
    const std::string good = signature("the image's bytes");
    std::string changed = good;
    // Sets the eleventh Base64 character to A, or to B when it already is A, so the changed string
    // always differs from the good one.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    unsigned char otherPk[crypto_sign_PUBLICKEYBYTES], otherSk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPk, otherSk);
    unsigned char otherSig[crypto_sign_BYTES];
    // 17 is the length of "the image's bytes", the same bytes the file holds; the 64 on the next
    // line is crypto_sign_BYTES.
    crypto_sign_detached(otherSig, nullptr, reinterpret_cast<const unsigned char*>("the image's bytes"), 17, otherSk);
    const std::string byOtherKey = UpdateCrypto::encodeBase64(std::vector<std::uint8_t>(otherSig, otherSig + 64));

    const std::string bad = UpdateText::badSignature, noKey = UpdateText::noKey;
    struct Case {
        const char* name;
        std::string signature;
        std::string key;
        fs::path file;
        std::optional<std::string> expected;
    };
    // verifySignature gives no value for a valid signature, badSignature for anything that is not
    // a valid signature over the file with this key, and noKey when the key is missing or of the
    // wrong length; whitespace around the Base64 is accepted.
    const std::vector<Case> cases{
        {"valid, with a line end", good + "\n", publicKey, image, std::nullopt},
        {"valid, with spaces around", "  \r\n" + good + " \t\n", publicKey, image, std::nullopt},
        {"one character changed", changed, publicKey, image, bad},
        {"signed by another key", byOtherKey, publicKey, image, bad},
        {"not Base64", "not base64 at all!", publicKey, image, bad},
        {"an HTML error page", "<html>404 Not Found</html>", publicKey, image, bad},
        {"Base64 of too few bytes", "AAAA", publicKey, image, bad},
        {"invalid UTF-8", std::string("\xff\xfe") + good, publicKey, image, bad},
        {"no key in this build", good, "", image, noKey},
        {"a key of the wrong length", good, "AAAA", image, noKey},
    };
    for (const Case& c : cases) EXPECT_EQ(Updater::verifySignature(c.file, c.signature, c.key), c.expected) << c.name;
    // A missing file is neither valid nor bad: its own read error comes back instead of
    // badSignature.
    const auto unreadable = Updater::verifySignature(root / "missing.tar", good, publicKey);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_NE(*unreadable, bad) << "a read error passes through with its own words";
}

// For each refusal, `calls` lists the tool steps run before it in order: checks on where the
// bundle lives come before attaching, checks on the image's bundle follow attach and end in
// detach, and tool failures detach too once attached.
TEST_F(UpdaterFixture, ReplaceAppRefusesInItsOrderAndLeavesTheBundleAsItWas) {
    const std::string moveVeyra = UpdateText::moveVeyra, notNewer = UpdateText::notNewer;
    const fs::path image = root / "Veyra.dmg";
    struct Case {
        const char* name;
        std::function<void(Updater::Environment&, FakeTools&)> arrange;
        std::string version;
        std::optional<std::string> expected;
        std::vector<std::string> calls;
    };
    // Rebuilds the offered bundle in root/image with the given identifier and version.
    const auto imageBundle = [this](const std::string& identifier, const std::string& version) {
        fs::remove_all(root / "image");
        makeBundle(root / "image/Veyra.app", identifier, version);
    };
    const std::vector<Case> cases{
        {"bundle not named .app", [&](auto& e, auto&) { e.bundle = folder / "Veyra"; }, "2.0", moveVeyra, {}},
        {"folder not writable",
         [&](auto& e, auto&) { e.isWritable = [](const fs::path&) { return false; }; },
         "2.0",
         moveVeyra,
         {}},
        {"on a mounted volume", [&](auto& e, auto&) { e.bundle = "/Volumes/Veyra/Veyra.app"; }, "2.0", moveVeyra, {}},
        {"translocated",
         [&](auto& e, auto&) { e.bundle = folder / "AppTranslocation/X/Veyra.app"; },
         "2.0",
         moveVeyra,
         {}},
        {"image does not attach",
         [&](auto&, auto& t) { t.attachWorks = false; },
         "2.0",
         "The update could not be installed (hdiutil failed).",
         {"attach"}},
        {"no Veyra.app in the image",
         [&](auto&, auto&) { fs::rename(root / "image/Veyra.app", root / "image/Other.app"); },
         "2.0",
         notNewer,
         {"attach", "detach"}},
        {"another identifier",
         [&](auto&, auto&) { imageBundle("org.other.app", "2.0"); },
         "2.0",
         notNewer,
         {"attach", "detach"}},
        {"no identifier", [&](auto&, auto&) { imageBundle("", "2.0"); }, "2.0", notNewer, {"attach", "detach"}},
        {"not the offered version",
         [&](auto&, auto&) { imageBundle("dev.veyra.app", "2.1"); },
         "2.0",
         notNewer,
         {"attach", "detach"}},
        {"the same version",
         [&](auto&, auto&) { imageBundle("dev.veyra.app", "1.0"); },
         "1.0",
         notNewer,
         {"attach", "detach"}},
        {"an older version",
         [&](auto&, auto&) { imageBundle("dev.veyra.app", "0.9"); },
         "0.9",
         notNewer,
         {"attach", "detach"}},
        {"no version", [&](auto&, auto&) { imageBundle("dev.veyra.app", ""); }, "2.0", notNewer, {"attach", "detach"}},
        {"copy fails",
         [&](auto&, auto& t) { t.copyWorks = false; },
         "2.0",
         "The update could not be installed (ditto failed).",
         {"attach", "copy", "detach"}},
        {"code check fails",
         [&](auto&, auto& t) { t.codeValid = false; },
         "2.0",
         "The update could not be installed (codesign failed).",
         {"attach", "copy", "codesign", "detach"}},
    };
    // One snapshot for all cases: each refusal must leave the installed bundle exactly as it was,
    // with no .Veyra-previous.app and nothing left in tmp.
    const std::string before = snapshot(app);
    for (const Case& c : cases) {
        // Each case starts from the good 2.0 image, which its arrange step may change.
        imageBundle("dev.veyra.app", "2.0");
        // A copy of env and new FakeTools per case, so one case's arrange step cannot reach later
        // cases.
        Updater::Environment e = env;
        auto t = std::make_shared<FakeTools>();
        t->imageFolder = root / "image";
        e.tools = t;
        c.arrange(e, *t);
        // The image path is only passed on; FakeTools attaches imageFolder whatever the path.
        EXPECT_EQ(Updater::replaceApp(image, c.version, e), c.expected) << c.name;
        EXPECT_EQ(t->calls, c.calls) << c.name;
        EXPECT_EQ(snapshot(app), before) << c.name;
        EXPECT_FALSE(fs::exists(folder / ".Veyra-previous.app")) << c.name;
        for (const auto& entry : fs::directory_iterator(root / "tmp"))
            ADD_FAILURE() << c.name << ": left behind " << entry.path();
    }
}

TEST_F(UpdaterFixture, ReplaceAppSwapsAndKeepsTheOldBundleBeside) {
    // A stale .Veyra-incoming.app must not stop the swap and must be gone afterwards.
    makeBundle(folder / ".Veyra-incoming.app", "dev.veyra.app", "stale");
    const std::string old = snapshot(app), offered = snapshot(root / "image/Veyra.app");
    // On success the installed path holds the offered bundle exactly, and the old one sits beside
    // it as .Veyra-previous.app.
    EXPECT_EQ(Updater::replaceApp(root / "Veyra.dmg", "2.0", env), std::nullopt);
    EXPECT_EQ(snapshot(app), offered);
    EXPECT_EQ(snapshot(folder / ".Veyra-previous.app"), old);
    EXPECT_FALSE(fs::exists(folder / ".Veyra-incoming.app"));
    // The full order of tool steps on success, ending in detach.
    EXPECT_EQ(tools->calls, (std::vector<std::string>{"attach", "copy", "codesign", "detach"}));
}

TEST_F(UpdaterFixture, ReplaceAppPutsTheOldBundleBackWhenTheNewOneCannotMoveIn) {
    // The staged copy disappears after its check, so the second move fails
    // after the first has taken the old bundle away.
    const std::string old = snapshot(app);
    // Removing the staged copy after calling it valid makes the move of the copy into place fail
    // after the old bundle has been moved aside.
    struct Vanishing : FakeTools {
        bool verifyCode(const fs::path& bundle) override {
            calls.push_back("codesign");
            fs::remove_all(bundle);
            return true;
        }
    };
    auto blocking = std::make_shared<Vanishing>();
    blocking->imageFolder = root / "image";
    Updater::Environment e = env;
    e.tools = blocking;
    // The exact failure text is not pinned down, only that there is one and the old bundle is
    // back.
    const auto failure = Updater::replaceApp(root / "Veyra.dmg", "2.0", e);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(snapshot(app), old) << "the old bundle is back in its place";
}

TEST_F(UpdaterFixture, InstallDownloadsVerifiesSwapsAndRelaunches) {
    const std::string bytes = "image bytes";
    // The signature file ends in a line end, which verifySignature accepts.
    http->answers["https://h/Veyra.tar.gz"] = {200, bytes, ""};
    http->answers["https://h/Veyra.sig"] = {200, signature(bytes) + "\n", ""};
    Updater updater(env);
    std::vector<Updater::Status> seen;
    updater.observe([&] { seen.push_back(updater.status()); });
    updater.install({"2.0", "https://h/Veyra.tar.gz", "https://h/Veyra.sig"});
    // The install ends when env.terminate runs; the log is printed if it never does.
    ASSERT_TRUE(until([&] { return terminated; })) << logText();
    // The new copy gets --after-update and the old process's id, 4242.
    EXPECT_EQ(relaunchedWith, (std::vector<std::string>{"--after-update", "4242"}));
    EXPECT_EQ(relaunchedVersion, "2.0") << "the bundle at its own path is the new one when it starts";
    EXPECT_TRUE(fs::exists(folder / ".Veyra-previous.app"));
    EXPECT_NE(logText().find("update: installed 2.0"), std::string::npos);
    // The download folder made under tmp must be removed after a successful install too.
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the download folder is removed";

    // Downloading from 0 with every report, then installing; no report
    // after that.
    ASSERT_GE(seen.size(), 5u);
    // The updater reports Downloading 0 itself before FakeHttp's first fraction, 0.25.
    EXPECT_EQ(seen[0], Updater::Status(Updater::Downloading{0.0}));
    EXPECT_EQ(seen[1], Updater::Status(Updater::Downloading{0.25}));
    EXPECT_EQ(seen.back(), Updater::Status(Updater::Installing{}));
    // The first two requests, image and signature, each get 60 s.
    EXPECT_EQ(http->timeouts[0], 60s);
    EXPECT_EQ(http->timeouts[1], 60s);
}

TEST_F(UpdaterFixture, InstallFailuresEndInTheirMessageAndLeaveNothingBehind) {
    const std::string bytes = "image bytes";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases{
        {"download answers 404",
         [&] {
             http->answers["https://h/Veyra.tar.gz"] = {404, "", ""};
         },
         UpdateText::downloadFailed},
        {"download breaks",
         [&] {
             http->answers["https://h/Veyra.tar.gz"] = {0, "", "Timeout was reached"};
         },
         "Timeout was reached"},
        {"signature is an error page",
         [&] {
             http->answers["https://h/Veyra.sig"] = {404, "<html/>", ""};
         },
         UpdateText::badSignature},
        {"no key", [&] { env.publicKey = ""; }, UpdateText::noKey},
        {"the new version does not start", [&] { relaunchFailure = "it ended before its start-up"; },
         UpdateText::didNotStart},
    };
    const std::string before = snapshot(app);
    const std::string key = env.publicKey;
    // Each case first restores a working image, signature, key and relaunch, then breaks one
    // thing, so only that one thing can cause the failure.
    for (const Case& c : cases) {
        env.publicKey = key;
        relaunchFailure.reset();
        http->answers["https://h/Veyra.tar.gz"] = {200, bytes, ""};
        http->answers["https://h/Veyra.sig"] = {200, signature(bytes), ""};
        c.arrange();
        Updater updater(env);
        updater.install({"2.0", "https://h/Veyra.tar.gz", "https://h/Veyra.sig"});
        // Every failure, including a new version that does not start after the swap, must end in
        // Failed with its own message.
        ASSERT_TRUE(until([&] { return std::holds_alternative<Updater::Failed>(updater.status()); })) << c.name;
        EXPECT_EQ(updater.status(), Updater::Status(Updater::Failed{c.message})) << c.name;
        EXPECT_NE(logText().find("update failed: " + c.message), std::string::npos) << c.name;
        // Even after a swap, a failure must leave the installed bundle as it was, keep no previous
        // version, empty tmp and not terminate.
        EXPECT_EQ(snapshot(app), before) << c.name;
        EXPECT_FALSE(fs::exists(folder / ".Veyra-previous.app")) << c.name;
        EXPECT_TRUE(fs::is_empty(root / "tmp")) << c.name;
        EXPECT_FALSE(terminated) << c.name;
    }
}

// An unwritable folder fails as moveVeyra, and the log line also names the folder's path.
TEST_F(UpdaterFixture, AFolderThatCannotBeWrittenIsNamedForLinuxInTheLog) {
    const std::string bytes = "image bytes";
    http->answers["https://h/Veyra.tar.gz"] = {200, bytes, ""};
    http->answers["https://h/Veyra.sig"] = {200, signature(bytes), ""};
    env.isWritable = [](const fs::path&) { return false; };
    Updater updater(env);
    updater.install({"2.0", "https://h/Veyra.tar.gz", "https://h/Veyra.sig"});
    ASSERT_TRUE(until([&] { return std::holds_alternative<Updater::Failed>(updater.status()); }));
    EXPECT_EQ(updater.status(), Updater::Status(Updater::Failed{UpdateText::moveVeyra}));
    EXPECT_NE(logText().find("update failed: Veyra can replace itself only in a folder you own"), std::string::npos);
    EXPECT_NE(logText().find(folder.string()), std::string::npos);
}

// The arguments decide whether this start follows an update; the first callback probes whether a
// pid still runs, the second waits between probes, the third announces the start.
TEST(UpdaterRelaunchedCopy, WaitsOnlyWhenStartedByAnUpdate) {
    struct Case {
        std::vector<std::string> args;
        bool updating;
        int probes;  // of the old process, which here never ends
    };
    // Only --after-update followed by a pid that parses as an int counts: "12ab", an empty string
    // and 2147483648, beyond an int, do not, while a sign is accepted. With a probe that always
    // says the old process runs, the wait gives up after 100 probes.
    const std::vector<Case> cases{
        {{"veyra"}, false, 0},
        {{"veyra", "--after-update"}, false, 0},
        {{"veyra", "--after-update", "12ab"}, false, 0},
        {{"veyra", "--after-update", ""}, false, 0},
        {{"veyra", "--after-update", "2147483648"}, false, 0},
        {{"veyra", "--after-update", "+42"}, true, 100},
        {{"veyra", "--after-update", "-42"}, true, 100},
    };
    for (const Case& c : cases) {
        int probes = 0, announced = 0;
        const bool updating = Updater::waitForOldVersionIfUpdating(
            c.args,
            [&](int) {
                ++probes;
                return true;
            },
            [] {}, [&] { ++announced; });
        // The last argument names the case in a failure message.
        EXPECT_EQ(updating, c.updating) << c.args.back();
        EXPECT_EQ(probes, c.probes) << c.args.back();
        // Announcing happens exactly once for a start after an update and never otherwise.
        EXPECT_EQ(announced, c.updating ? 1 : 0) << "only a copy started by an update announces itself";
    }
    int probes = 0;
    // A probe that reports the old process gone: one probe, no wait step, and still a start after
    // an update.
    EXPECT_TRUE(Updater::waitForOldVersionIfUpdating(
        {"veyra", "--after-update", "7"},
        [&](int) {
            ++probes;
            return false;
        },
        [] { FAIL() << "an old process that has gone is not waited for"; }));
    EXPECT_EQ(probes, 1);
}

}  // namespace
