// The lock-screen badge on a real X server (Xvfb) over real screen lockers:
// whether it stays visible over each one while the locker redraws and is
// typed at, judged from screenshots of the root window (kept in the build
// folder's screenshots/), that it never takes the keys, and that it lives on
// when the locker goes away with the badge inside it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/lockscreen/AboveLockScreen.h"
#include "app/lockscreen/LockScreenIndicator.h"
#include "tests/lockscreen/QtOffscreen.h"
#include "tests/lockscreen/QtOnXvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Starts a program in a process group of its own, so that it goes with
// everything it started; the environment gains `extra`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : 0;
}

void stop(pid_t group) {
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(group, nullptr, WNOHANG) == group) break;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, WNOHANG);
}

::testing::Environment* const xvfb = ::testing::AddGlobalTestEnvironment(
    new XvfbDisplay(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"));

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Without the program, the test is skipped here and fails under CI.
#define REQUIRE_ON_PATH(program)                                                    \
    do {                                                                            \
        if (!onPath(program)) {                                                     \
            if (underCi()) FAIL() << program << " is not installed";                \
            GTEST_SKIP() << program << " is not installed (scripts/setup adds it)"; \
        }                                                                           \
    } while (0)

#define REQUIRE_XVFB()                                                                    \
    do {                                                                                  \
        if (XvfbDisplay::display.empty()) {                                               \
            if (underCi()) FAIL() << "Xvfb did not start";                                \
            GTEST_SKIP() << "Xvfb is not installed here, so there is no X server to use"; \
        }                                                                                 \
    } while (0)

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        if (::access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The test's own client: what is on the screen and who has the keyboard.
class X11Client {
public:
    X11Client() : connection_(xcb_connect(XvfbDisplay::display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~X11Client() { xcb_disconnect(connection_); }
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    QImage screenshot() {
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, kScreenWidth, kScreenHeight, ~0u),
            nullptr);
        if (!reply) return {};
        QImage image(xcb_get_image_data(reply), kScreenWidth, kScreenHeight, kScreenWidth * 4, QImage::Format_RGB32);
        QImage copy = image.copy();
        std::free(reply);
        return copy;
    }

    // The topmost mapped window on the root that covers nearly all the
    // screen: the locker, once it is up.
    bool coveredByALocker() {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (!tree) return false;
        bool covered = false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && !covered; --i) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            xcb_get_geometry_reply_t* geometry =
                xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                attributes->override_redirect && geometry->width >= kScreenWidth - 4 &&
                geometry->height >= kScreenHeight - 4)
                covered = true;
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
        return covered;
    }

    xcb_window_t focus() {
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : xcb_window_t{XCB_WINDOW_NONE};
        std::free(reply);
        return focus;
    }

    // Left alone by window managers: no frame, no focus given, no moving.
    bool overrideRedirect(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool bypass = reply && reply->override_redirect;
        std::free(reply);
        return bypass;
    }

    // Whether some other client holds the keyboard: a grab of our own fails.
    bool keyboardHeldElsewhere() {
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
            connection_,
            xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool held = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
            xcb_flush(connection_);
        }
        std::free(reply);
        return held;
    }

    // What the owner would type: a key goes down and up.
    void type(std::uint8_t keycode) {
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

// Runs the main queue and Qt's events together, as the application does.
bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return Dispatch::runMain(
        [&] {
            QApplication::processEvents();
            return done();
        },
        limit);
}

void idle(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    settle([&] { return std::chrono::steady_clock::now() >= until; });
}

// How much of the badge's ink (its eye and words, as Qt draws the window
// on the black that its clear ground shows as without a compositor) is on
// the screen at its place: near 1 over the locker, near 0 under it. A
// locker's own words elsewhere in the place do not match the badge's.
double badgeSeen(const QImage& shot, QWidget& window, int rows = LockScreenIndicator::height) {
    QImage drawn(window.size(), QImage::Format_RGB32);
    drawn.fill(Qt::black);
    {
        QPainter painter(&drawn);
        painter.drawPixmap(0, 0, window.grab());
    }
    const QPoint at = window.geometry().topLeft();
    int ink = 0, matched = 0;
    for (int y = 0; y < std::min(rows, drawn.height()); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb want = drawn.pixel(x, y);
            if (qGray(want) < 128) continue;
            ++ink;
            const QRgb got = shot.pixel(at.x() + x, at.y() + y);
            if (std::abs(qRed(got) - qRed(want)) < 40 && std::abs(qGreen(got) - qGreen(want)) < 40 &&
                std::abs(qBlue(got) - qBlue(want)) < 40)
                ++matched;
        }
    return ink > 0 ? double(matched) / ink : 0.0;
}
// White below the eye at the badge's place on the screen: its line's
// words, found without the badge's own drawing to compare with.
int lineOnScreen(const QImage& shot, const QWidget& window) {
    const QRect place = window.geometry();
    int white = 0;
    for (int y = place.top() + place.height() * 2 / 3; y <= place.bottom(); ++y)
        for (int x = place.left(); x <= place.right(); ++x)
            if (qGray(shot.pixel(x, y)) > 200) ++white;
    return white;
}

constexpr double kSeen = 0.9;
// The eye, above the line.
constexpr int kEyeRows = 115;
constexpr double kUnseen = 0.3;

QString screenshotPath(const std::string& name) {
    std::filesystem::create_directories(VEYRA_SCREENSHOTS);
    return QString::fromStdString(std::string(VEYRA_SCREENSHOTS) + "/" + name + ".png");
}

// A screen locker as the test runs it: as root it needs no unlocking and is
// simply killed afterwards.
struct Locker {
    std::string name;
    std::string program;
    // Whether the badge is known to stay visible over it.
    bool badgeVisible;
    // The locker's password prompt, up for a while after a key, may cover
    // the badge's line (never its eye): xsecurelock's moves a little up and
    // down around the middle of the screen.
    bool promptCoversLine = false;
    // Run with a compositing manager (xcompmgr) drawing the screen.
    bool composited = false;
};

void PrintTo(const Locker& locker, std::ostream* out) { *out << locker.name; }

class RunningLocker {
public:
    explicit RunningLocker(const Locker& locker) : program_(locker.program) {
        std::string folder = (std::filesystem::temp_directory_path() / "veyra-locker-XXXXXX").string();
        if (mkdtemp(folder.data())) folder_ = folder;
        if (locker.composited) {
            compositor_ = spawn({"xcompmgr"});
            std::this_thread::sleep_for(500ms);
        }
        if (locker.program == "i3lock") {
            group_ = spawn({"i3lock", "--nofork", "--color=1d3557"});
        } else if (locker.program == "slock") {
            // A copy without the file capabilities of the installed one,
            // which a container may refuse to start; as root it needs none.
            const std::string copy = folder_ + "/slock";
            std::filesystem::copy_file("/usr/bin/slock", copy);
            group_ = spawn({copy});
        } else if (locker.program == "xsecurelock") {
            group_ = spawn({"xsecurelock"}, {"XSECURELOCK_SAVER=saver_blank"});
        } else if (locker.program == "xscreensaver") {
            // xscreensaver will not lock for root; it runs as nobody here,
            // blanking rather than running a random hack.
            ::chown(folder_.c_str(), 65534, 65534);
            const std::string home = "HOME=" + folder_;
            {
                std::ofstream settings(folder_ + "/.xscreensaver");
                settings << "mode:\tblank\nsplash:\tFalse\nfade:\tFalse\nunfade:\tFalse\n";
            }
            ::chown((folder_ + "/.xscreensaver").c_str(), 65534, 65534);
            const std::vector<std::string> asNobody = {"setpriv",        "--reuid=65534", "--regid=65534",
                                                       "--clear-groups", "env",           home};
            std::vector<std::string> daemon = asNobody;
            daemon.insert(daemon.end(), {"xscreensaver", "-no-splash"});
            group_ = spawn(daemon);
            std::vector<std::string> lock = asNobody;
            lock.insert(lock.end(), {"xscreensaver-command", "-lock"});
            // The daemon answers once it is up.
            for (int i = 0; i < 50; ++i) {
                const pid_t command = spawn(lock);
                int status = 0;
                ::waitpid(command, &status, 0);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
                std::this_thread::sleep_for(100ms);
            }
        }
    }
    ~RunningLocker() {
        stop(group_);
        stop(compositor_);
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    RunningLocker(const RunningLocker&) = delete;
    RunningLocker& operator=(const RunningLocker&) = delete;

    // Up and drawn: a window over the whole screen, and then its first
    // pictures. xsecurelock draws on the compositing overlay, which no
    // window list shows; a black middle of the screen says it is there.
    bool ready(X11Client& x) {
        const bool up = settle(
            [&] {
                if (program_ != "xsecurelock") return x.coveredByALocker();
                const QImage shot = x.screenshot();
                return !shot.isNull() && shot.pixel(kScreenWidth / 2, kScreenHeight / 2) == qRgb(0, 0, 0);
            },
            10s);
        idle(700ms);
        return up;
    }

    void quit() {
        stop(group_);
        group_ = 0;
    }

private:
    std::string program_;
    std::string folder_;
    pid_t group_ = 0;
    pid_t compositor_ = 0;
};

class LockScreenBadgeOverLocker : public ::testing::TestWithParam<Locker> {};

bool faded(const LockScreenIndicator& indicator, bool in) {
    return indicator.window() && indicator.window()->isVisible() == in &&
           indicator.window()->windowOpacity() == (in ? 1.0 : 0.0);
}

TEST_P(LockScreenBadgeOverLocker, StaysVisibleWhereTheLiftSaysSo) {
    REQUIRE_XVFB();
    const Locker& locker = GetParam();
    REQUIRE_ON_PATH(locker.program);
    if (locker.composited) REQUIRE_ON_PATH("xcompmgr");
    // slock drops to nobody itself and xscreensaver is started as nobody:
    // both need root.
    if ((locker.program == "slock" || locker.program == "xscreensaver") && ::geteuid() != 0)
        GTEST_SKIP() << locker.name << " is run as root here, and this test is not";
    X11Client x;
    // A white desktop, which the locker hides.
    QWidget desktop;
    desktop.setStyleSheet("background: white");
    desktop.setGeometry(0, 0, kScreenWidth, kScreenHeight);
    desktop.show();
    ASSERT_TRUE(settle([&] { return desktop.isVisible(); }));
    idle(300ms);

    RunningLocker running(locker);
    ASSERT_TRUE(running.ready(x)) << locker.name << " did not cover the screen";
    ASSERT_LT(qGray(x.screenshot().pixel(40, 40)), 200) << "the locker hides the desktop";

    std::optional<bool> lifted;
    LockScreenIndicator indicator([&](QWidget& window) {
        lifted = moveAboveLockScreen(window);
        return *lifted;
    });
    indicator.show(IndicatorState::recognized);
    ASSERT_TRUE(settle([&] { return faded(indicator, true); }));
    idle(500ms);
    ASSERT_TRUE(lifted.has_value());
    EXPECT_EQ(*lifted, locker.badgeVisible);

    // Over a while, untouched, the badge is in every picture, or in none.
    int seen = 0, shots = 0;
    for (; shots < 5; ++shots) {
        idle(100ms);
        if (badgeSeen(x.screenshot(), *indicator.window()) >= kSeen) ++seen;
    }
    EXPECT_EQ(seen, locker.badgeVisible ? shots : 0) << "pictures with the badge out of " << shots;
    const QImage quiet = x.screenshot();
    quiet.save(screenshotPath("badge-over-" + locker.name));
    EXPECT_EQ(lineOnScreen(quiet, *indicator.window()) > 30, locker.badgeVisible) << "\"Blink to unlock\" shows";

    // Then with the owner typing at the locker, which redraws, shows its
    // password prompt and, for some, raises itself.
    seen = 0;
    shots = 0;
    const int rows = locker.promptCoversLine ? kEyeRows : LockScreenIndicator::height;
    for (; shots < 10; ++shots) {
        if (shots % 3 == 0) x.type(38);
        idle(100ms);
        if (badgeSeen(x.screenshot(), *indicator.window(), rows) >= kSeen) ++seen;
    }
    EXPECT_EQ(seen, locker.badgeVisible ? shots : 0) << "pictures with the badge out of " << shots;
    x.screenshot().save(screenshotPath("badge-over-" + locker.name + "-typing"));
    const auto badgeWindow = static_cast<xcb_window_t>(indicator.window()->windowHandle()->winId());
    EXPECT_NE(x.focus(), badgeWindow) << "the keys stay with the locker";
    EXPECT_TRUE(x.keyboardHeldElsewhere()) << "the locker still holds the keyboard";

    indicator.hide();
    ASSERT_TRUE(settle([&] { return faded(indicator, false); }));
    idle(300ms);
    const QImage hidden = x.screenshot();
    hidden.save(screenshotPath("badge-hidden-over-" + locker.name));
    EXPECT_LT(badgeSeen(hidden, *indicator.window()), kUnseen) << "hidden, it leaves the locker as it was";

    // Shown again over the same locker: the same window, on top again.
    indicator.show(IndicatorState::recognized);
    ASSERT_TRUE(settle([&] { return faded(indicator, true); }));
    idle(400ms);
    EXPECT_EQ(badgeSeen(x.screenshot(), *indicator.window(), rows) >= kSeen, locker.badgeVisible);
    indicator.hide();
    ASSERT_TRUE(settle([&] { return faded(indicator, false); }));
}

INSTANTIATE_TEST_SUITE_P(Lockers, LockScreenBadgeOverLocker,
                         ::testing::Values(Locker{"i3lock", "i3lock", true}, Locker{"slock", "slock", true},
                                           Locker{"xscreensaver", "xscreensaver", true},
                                           Locker{"xsecurelock", "xsecurelock", true, true},
                                           Locker{"i3lock_composited", "i3lock", true, false, true}),
                         [](const auto& info) { return info.param.name; });

// With no locker up there is nothing to climb into: the lift says so, and
// the badge floats over the desktop's windows all the same.
TEST(LockScreenBadgeOnX11, WithoutALockerItFloatsOverTheDesktopAndLeavesItTheKeys) {
    REQUIRE_XVFB();
    X11Client x;
    QLineEdit desktop;
    desktop.setStyleSheet("background: white");
    desktop.setGeometry(0, 0, kScreenWidth, kScreenHeight);
    desktop.show();
    desktop.activateWindow();
    desktop.setFocus();
    ASSERT_TRUE(settle([&] { return desktop.isActiveWindow() && desktop.hasFocus(); }));
    std::optional<bool> lifted;
    LockScreenIndicator indicator([&](QWidget& window) {
        lifted = moveAboveLockScreen(window);
        return *lifted;
    });
    indicator.show(IndicatorState::recognized);
    ASSERT_TRUE(settle([&] { return faded(indicator, true); }));
    // An ordinary window raised over it goes back below.
    desktop.raise();
    idle(400ms);
    EXPECT_EQ(lifted, false);
    const QImage shot = x.screenshot();
    shot.save(screenshotPath("badge-over-desktop"));
    EXPECT_GE(badgeSeen(shot, *indicator.window()), kSeen);
    EXPECT_GT(lineOnScreen(shot, *indicator.window()), 30) << "\"Blink to unlock\" shows";

    const auto badgeWindow = static_cast<xcb_window_t>(indicator.window()->windowHandle()->winId());
    EXPECT_TRUE(x.overrideRedirect(badgeWindow));
    EXPECT_TRUE(desktop.isActiveWindow());
    EXPECT_TRUE(desktop.hasFocus());
    EXPECT_EQ(x.focus(), static_cast<xcb_window_t>(desktop.winId()));
    EXPECT_FALSE(x.keyboardHeldElsewhere()) << "the badge grabs nothing";
    indicator.hide();
    ASSERT_TRUE(settle([&] { return faded(indicator, false); }));
}

// The owner unlocks while the badge shows, inside the locker's window that
// goes with it: the badge lives on and works over the next locker.
TEST(LockScreenBadgeOnX11, OutlivesALockerThatGoesWithTheBadgeInside) {
    REQUIRE_XVFB();
    REQUIRE_ON_PATH("i3lock");
    X11Client x;
    LockScreenIndicator indicator;
    {
        RunningLocker locker(Locker{"i3lock", "i3lock", true});
        ASSERT_TRUE(locker.ready(x));
        indicator.show(IndicatorState::recognized);
        ASSERT_TRUE(settle([&] { return faded(indicator, true); }));
        idle(300ms);
        ASSERT_GE(badgeSeen(x.screenshot(), *indicator.window()), kSeen);
        locker.quit();
        // Unlocked: the badge shows on the desktop until the unlocker hides
        // it.
        EXPECT_TRUE(settle([&] { return badgeSeen(x.screenshot(), *indicator.window()) >= kSeen; }, 5s));
        x.screenshot().save(screenshotPath("badge-after-i3lock-quit"));
        indicator.hide();
        ASSERT_TRUE(settle([&] { return faded(indicator, false); }));
    }
    RunningLocker next(Locker{"i3lock", "i3lock", true});
    ASSERT_TRUE(next.ready(x));
    indicator.show(IndicatorState::failed);
    ASSERT_TRUE(settle([&] { return faded(indicator, true); }));
    idle(400ms);
    const QImage shot = x.screenshot();
    shot.save(screenshotPath("badge-over-second-i3lock"));
    EXPECT_GE(badgeSeen(shot, *indicator.window()), kSeen);
    indicator.hide();
    ASSERT_TRUE(settle([&] { return faded(indicator, false); }));
}

}  // namespace
