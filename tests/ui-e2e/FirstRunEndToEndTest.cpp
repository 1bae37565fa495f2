// A newcomer's first run, for real: a throwaway account with a real login
// password and a fresh home, an X display with a tray, the account's own
// session bus and login keyring, and the real application started as that
// account with a replayed camera. Hands added to the application (the
// driver) walk the setup from the welcome page through enrolment, the
// password (checked by PAM), the places, to settings that report the face
// unlock on; then `veyra test` from a terminal passes with the owner's clip.
// A second start with the saved password gone from the keyring opens the
// password page by itself. Runs as root; the account goes on every exit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/LoginKeyring.h"
#include "tests/support/ProcessLaunch.h"
#include "tests/support/SharedFaces.h"
#include "tools/clips/FaceClips.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* user = "veyra-ui-e2e";
const fs::path home = "/var/tmp/veyra-ui-e2e-home";

bool underCI() { return SharedFaces::underCI(); }

void removeAccount() {
    if (const auto who = TestProcess::identityOf(user)) {
        TestProcess::killProcessesOf(who->uid);
        std::this_thread::sleep_for(100ms);
        (void)std::system((std::string("userdel -f -r ") + user + " >/dev/null 2>&1").c_str());
    }
    std::error_code error;
    fs::remove_all(home, error);
}

std::string randomPassword() {
    std::string password;
    const std::string alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::srand(static_cast<unsigned>(::getpid() ^ ::time(nullptr)));
    for (int i = 0; i < 20; ++i) password += alphabet[static_cast<std::size_t>(std::rand()) % alphabet.size()];
    return password;
}

// Everything the runs share, made once: the account, the clips, the
// display with its tray, the bus and the keyring.
struct Machine {
    std::string why;  // empty when set up
    std::string password;
    std::optional<TestProcess::Identity> who;
    std::unique_ptr<FaceClips::ClipFolder> headCircle, owner;
    fs::path camera;  // a link the application's camera follows, turned from clip to clip
    fs::path screenshots = VEYRA_UI_E2E_SCREENSHOTS;
    std::string display, bus;
    pid_t xvfb = -1, tray = -1, dbus = -1, keyring = -1;

    std::vector<std::string> environment() const {
        return {"HOME=" + home.string(),
                "USER=" + std::string(user),
                "LOGNAME=" + std::string(user),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                "DISPLAY=" + display,
                "DBUS_SESSION_BUS_ADDRESS=" + bus,
                "QT_QPA_PLATFORM=xcb",
                "VEYRA_CAMERA=" + camera.string(),
                "PATH=/usr/bin:/bin"};
    }
    TestProcess::Launch asUser(std::vector<std::string> arguments) const {
        TestProcess::Launch launch;
        launch.arguments = std::move(arguments);
        launch.environment = environment();
        launch.user = who;
        launch.folder = home;
        launch.dieWithTest = true;
        return launch;
    }
    void pointCameraAt(const FaceClips::ClipFolder& clip) {
        std::error_code error;
        fs::remove(camera, error);
        fs::create_symlink(clip.path(), camera);
    }

    void setUp() {
        removeAccount();
        password = randomPassword();
        if (std::system((std::string("useradd -M -d ") + home.string() + " -s /bin/sh " + user).c_str()) != 0) {
            why = "useradd failed";
            return;
        }
        who = TestProcess::identityOf(user);
        if (!who) {
            why = "the account was not made";
            return;
        }
        fs::create_directories(home / "runtime");
        fs::create_directories(home / "screenshots");
        (void)!::chown((home / "screenshots").c_str(), who->uid, who->gid);
        fs::permissions(home, fs::perms::owner_all);
        fs::permissions(home / "runtime", fs::perms::owner_all);
        (void)!::chown(home.c_str(), who->uid, who->gid);
        (void)!::chown((home / "runtime").c_str(), who->uid, who->gid);
        TestProcess::Launch chpasswd;
        chpasswd.arguments = {"/usr/sbin/chpasswd"};
        chpasswd.environment = {"PATH=/usr/sbin:/usr/bin:/bin"};
        const TestProcess::Outcome set = TestProcess::runToEnd(chpasswd, std::string(user) + ":" + password + "\n");
        if (set.status != 0) {
            why = "chpasswd failed: " + set.output;
            return;
        }

        // The owner's clips: a head circle to enrol from, a blinking face to
        // be checked, both from one photo of the owner.
        fs::path photo;
        for (const fs::path& file : SharedFaces::photosOf("stuart"))
            if (file.stem() == "stuart2") photo = file;
        FaceClips::Generator generator(VEYRA_TEST_RESOURCES);
        const auto portrait = generator.portrait(photo, 0.34);
        if (!portrait) {
            why = "no face in " + photo.string();
            return;
        }
        const auto render = [&](const std::vector<FaceClips::Pose>& poses) {
            auto clip = std::make_unique<FaceClips::ClipFolder>(static_cast<int>(poses.size()), [&](int i) {
                const FaceClips::Pose& pose = poses[static_cast<std::size_t>(i)];
                return FaceClips::moved(portrait->posed(pose), pose.move);
            });
            // Made by root, read by the account.
            fs::permissions(clip->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
            return clip;
        };
        using namespace FaceClips;
        // The replay ends at the clip's end, so each plays long enough for a
        // slow build (the sanitizers') that drops frames: three turns of the
        // head, and a blink every second or so.
        headCircle = render(clip({still(75), circle(90, 18), circle(90, 18), circle(90, 18)}));
        owner =
            render(clip({still(24), blink(), still(20), blink(), still(20), blink(), still(20), blink(), still(12)}));
        camera = home / "camera";
        pointCameraAt(*headCircle);

        TestProcess::Launch x;
        x.arguments = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        x.dieWithTest = true;
        std::string number;
        TestProcess::launchForLine(x, xvfb, number, 10s);
        if (number.empty()) {
            why = "Xvfb did not start";
            return;
        }
        display = ":" + number;

        TestProcess::Launch trayer = asUser({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                                             "request", "--height", "24", "--transparent", "false"});
        tray = TestProcess::launch(trayer);

        TestProcess::Launch session =
            asUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=unix:path=" + (home / "runtime/bus").string(), "--print-address=3"});
        TestProcess::launchForLine(session, dbus, bus, 10s);
        if (bus.empty()) {
            why = "the session bus did not start";
            return;
        }
        TestProcess::Launch keys = asUser({});
        keys.environment = environment();
        if (const std::string error = startLoginKeyring(keys, password, home, screenshots / "keyring.log", keyring);
            !error.empty()) {
            why = error;
            return;
        }
        // The tray must be up before the application looks for it.
        std::this_thread::sleep_for(500ms);
    }

    void tearDown() {
        TestProcess::end(keyring);
        TestProcess::end(dbus);
        TestProcess::end(tray);
        TestProcess::end(xvfb, SIGTERM);
        headCircle.reset();
        owner.reset();
        removeAccount();
    }
};

Machine* machine = nullptr;
// The first run finished, so the account has a face and a saved password.
bool setUpOnce = false;

// The application with its driver, running as the account until ended.
class Driven {
public:
    Driven(const std::string& prefix, bool forgetPassword) {
        log_ = machine->screenshots / (prefix + ".log");
        std::vector<std::string> arguments{VEYRA_FIRST_RUN_DRIVER, (home / "screenshots").string(), prefix};
        if (forgetPassword) arguments.push_back("--forget-password");
        TestProcess::Launch launch = machine->asUser(arguments);
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        launch.input = in[0];
        launch.output = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = TestProcess::launch(launch);
        ::close(launch.output);
        ::close(in[0]);
        const std::string line = machine->password + "\n";
        (void)!::write(in[1], line.data(), line.size());
        ::close(in[1]);
    }
    ~Driven() {
        TestProcess::end(pid_, SIGTERM);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home / "screenshots", error))
            fs::copy_file(entry.path(), machine->screenshots / entry.path().filename(),
                          fs::copy_options::overwrite_existing, error);
    }
    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

    std::string output() const { return TestProcess::read(log_); }
    // The driver's lines and the application's log, for a failure's message.
    std::string story() const {
        return output() + "\n--- Veyra.log\n" + TestProcess::read(home / ".local/state/veyra/Veyra.log");
    }
    bool waitFor(const std::string& text, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            if (TestProcess::ended(pid_)) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

class FirstRunEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || SharedFaces::dir().empty()) return;
        for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/dbus-daemon",
                                    "/usr/bin/gnome-keyring-daemon", "/usr/sbin/useradd", "/usr/sbin/chpasswd"})
            if (::access(program, X_OK) != 0) return;
        fs::create_directories(VEYRA_UI_E2E_SCREENSHOTS);
        machine = new Machine;
        machine->setUp();
    }
    static void TearDownTestSuite() {
        if (!machine) return;
        machine->tearDown();
        delete machine;
        machine = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the first run adds an account: run as root";
        REQUIRE_SHARED_FACES();
        if (!machine) {
            if (underCI()) FAIL() << "Xvfb, trayer, dbus-daemon or gnome-keyring-daemon is missing";
            GTEST_SKIP()
                << "Xvfb, trayer, dbus-daemon or gnome-keyring-daemon is missing (scripts/setup installs them)";
        }
        ASSERT_EQ(machine->why, "");
    }
};

TEST_F(FirstRunEndToEnd, FromTheWelcomeToAFaceCheckFromTheTerminal) {
    machine->pointCameraAt(*machine->headCircle);
    Driven veyra("first-run", false);
    ASSERT_TRUE(veyra.waitFor("settings ready", 180s)) << veyra.story();
    setUpOnce = true;
    const std::string seen = veyra.output();
    // The pages a newcomer meets, in their order; the camera is allowed by
    // the device itself, and XTest on the display stands for accessibility.
    std::size_t at = 0;
    for (const char* page : {"page welcome", "enrolment started", "page face-done", "page password", "page places",
                             "page settings-ready"}) {
        const std::size_t found = seen.find(page, at);
        ASSERT_NE(found, std::string::npos) << page << " missing or out of order in:\n" << seen;
        at = found;
    }
    EXPECT_EQ(seen.find("stuck on"), std::string::npos) << seen;

    // The owner in front of the camera now, checked from a terminal.
    machine->pointCameraAt(*machine->owner);
    const TestProcess::Outcome check =
        TestProcess::runToEnd(machine->asUser({std::string(VEYRA_TEST_BIN) + "/veyra", "test"}), "", 60s);
    EXPECT_EQ(check.status, 0) << check.output << "\n" << TestProcess::read(home / ".local/share/veyra/veyra.log");
}

TEST_F(FirstRunEndToEnd, AMissingPasswordOpensThePasswordPage) {
    // Set up once, if this case runs alone.
    if (!setUpOnce) {
        machine->pointCameraAt(*machine->headCircle);
        Driven first("repair-setup", false);
        ASSERT_TRUE(first.waitFor("settings ready", 180s)) << first.story();
        setUpOnce = true;
    }
    machine->pointCameraAt(*machine->owner);
    Driven veyra("repair", true);
    ASSERT_TRUE(veyra.waitFor("page ", 60s)) << veyra.story();
    const std::string seen = veyra.output();
    const std::size_t first = seen.find("page ");
    EXPECT_EQ(seen.substr(first, seen.find('\n', first) - first), "page password") << seen;
    ASSERT_TRUE(veyra.waitFor("settings ready", 60s)) << veyra.story();
}

}  // namespace
