// The "Software Update" section on its own, offscreen: what it shows in
// each status, what its buttons and toggle do, and a screenshot of each
// status in the build folder (update-section-<status>.png).

#include <gtest/gtest.h>
#include <sodium.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <condition_variable>
#include <mutex>

#include "app/core/Dispatch.h"
#include "app/update/UpdateSection.h"
#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"
#include "tests/update/UpdateFakes.h"

namespace fs = std::filesystem;
using namespace UpdateTest;
using namespace std::chrono_literals;

namespace {

// Answers like FakeHttp once let through, so a status that lasts only while
// the network is busy can be looked at.
class GatedHttp : public FakeHttp {
public:
    // Blocks each request until the gate is open, so the section can be looked at while the
    // updater stays in Checking.
    Result get(const std::string& url, std::chrono::seconds timeout, const std::vector<std::string>& h) override {
        wait();
        return FakeHttp::get(url, timeout, h);
    }
    std::optional<std::string> download(const std::string& url, const fs::path& destination,
                                        std::chrono::seconds timeout,
                                        const std::function<void(double)>& progress) override {
        // Reports 0.42 at once, before blocking, so Downloading is visible while the gate is
        // closed; FakeHttp gets a no-op progress so its own fractions never replace 0.42.
        progress(0.42);
        wait();
        return FakeHttp::download(url, destination, timeout, [](double) {});
    }
    void open() {
        std::lock_guard lock(gate);
        opened = true;
        changed.notify_all();
    }
    // No notify is needed: closing only makes later waits block.
    void close() {
        std::lock_guard lock(gate);
        opened = false;
    }

private:
    void wait() {
        std::unique_lock lock(gate);
        // The predicate returns at once when the gate is already open and guards against spurious
        // wakeups.
        changed.wait(lock, [this] { return opened; });
    }
    std::mutex gate;
    std::condition_variable changed;
    // Starts open, so requests made before close() pass straight through.
    bool opened = true;
};

class UpdateSectionTest : public ::testing::Test {
protected:
    // One QApplication for the whole suite, on the offscreen platform so no display is needed;
    // argc and argv are static because QApplication keeps references to them.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "update_section_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        // Work posted to Dispatch's main queue wakes the Qt loop through a queued call that drains
        // the queue, so processing Qt events also runs the updater's main-queue work.
        Dispatch::setMainWaker([] {
            QMetaObject::invokeMethod(
                qApp, [] { Dispatch::drainMain(); }, Qt::QueuedConnection);
        });
    }
    void SetUp() override {
        root = makeTemporaryFolder("veyra-update-section");
        makeBundle(root / "Veyra.app", "dev.veyra.app", "1.4.2");
        http = std::make_shared<GatedHttp>();
        http->answers["https://h/appcast.json"] = {
            200, R"({"version":"1.5","dmg":"https://h/Veyra.tar.gz","signature":"https://h/Veyra.sig"})", ""};
        http->answers["https://h/Veyra.tar.gz"] = {200, "image", ""};
        http->answers["https://h/Veyra.sig"] = {200, "not a signature", ""};
        env.feedURL = "https://h/appcast.json";
        env.http = http;
        env.tools = std::make_shared<FakeTools>();
        env.bundle = root / "Veyra.app";
        env.temporaryDirectory = root;
        env.bundleInfo = readBundleInfo;
        env.isWritable = isWritableFolder;
        env.randomUUID = [] { return std::string("U"); };
        // `stored` starts empty, so the updater reads no stored setting unless a test sets one.
        env.readCheckAutomatically = [this] { return stored; };
        env.writeCheckAutomatically = [this](bool on) { stored = on; };
    }
    void TearDown() override {
        // Opens the gate so a worker still blocked in wait() can finish before the fake and the
        // folder go away.
        http->open();
        fs::remove_all(root);
    }

    // Lets queued work and the section's rebuilds run until `done`.
    bool until(const std::function<bool()>& done) {
        // Polls for up to 5 s in 20 ms slices; the extra processEvents after success lets widgets
        // rebuilt in that pass settle before the test reads them.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            if (done()) {
                QApplication::processEvents();
                return true;
            }
        }
        return false;
    }
    // Every text the section shows, in order.
    static QStringList texts(QWidget& section) {
        QStringList found;
        for (QWidget* w : section.findChildren<QWidget*>()) {
            // Visibility relative to the section, so widgets hidden for other statuses are skipped
            // even before the section is on screen.
            if (!w->isVisibleTo(&section)) continue;
            if (auto* label = qobject_cast<QLabel*>(w)) found << label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(w)) found << button->text();
        }
        return found;
    }
    static QPushButton* button(QWidget& section, const QString& text) {
        // The first push button with exactly this text, or null; tests ASSERT it is not null
        // before clicking it.
        for (auto* b : section.findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    static void screenshot(QWidget& section, const std::string& name) {
        // A fixed width of 460 and the height from sizeHint give screenshots of one width that fit
        // their content; VEYRA_UPDATE_SCREENSHOTS must be defined at build time.
        section.resize(460, section.sizeHint().height());
        const QString file =
            QString::fromStdString(std::string(VEYRA_UPDATE_SCREENSHOTS) + "/update-section-" + name + ".png");
        EXPECT_TRUE(section.grab().save(file)) << file.toStdString();
    }

    // Static so SetUpTestSuite creates the single application once for every test.
    static inline QApplication* app = nullptr;
    fs::path root;
    std::shared_ptr<GatedHttp> http;
    Updater::Environment env;
    std::optional<bool> stored;
};

TEST_F(UpdateSectionTest, ShowsEachStatusWithItsButton) {
    Updater updater(env);
    UpdateSection section(updater);
    section.show();
    // One pass of the event loop so the first status is built before anything is checked.
    until([] { return true; });

    // idle: the version and a check button
    EXPECT_TRUE(texts(section).contains("Installed version"));
    EXPECT_TRUE(texts(section).contains("1.4.2"));
    ASSERT_NE(button(section, "Check for Updates"), nullptr);
    screenshot(section, "idle");

    // Closed before the click so the check blocks inside get and Checking can be seen; opened
    // again after the screenshot.
    http->close();
    button(section, "Check for Updates")->click();
    ASSERT_TRUE(until([&] { return texts(section).contains("Checking…"); }));
    EXPECT_EQ(section.findChildren<QProgressBar*>().size(), 1);
    screenshot(section, "checking");
    http->open();

    // The gate is open, so the check ends in the offer of 1.5, newer than the installed 1.4.2.
    ASSERT_TRUE(until([&] { return button(section, "Update Now") != nullptr; }));
    EXPECT_TRUE(texts(section).contains("New version available"));
    EXPECT_TRUE(button(section, "Update Now")->isDefault());
    screenshot(section, "available");

    http->close();
    button(section, "Update Now")->click();
    // The download blocks after its 0.42 report; the bar counts thousandths, so 0.42 shows as 420
    // of 1000.
    ASSERT_TRUE(until([&] {
        const auto bars = section.findChildren<QProgressBar*>();
        return bars.size() == 1 && bars[0]->maximum() == 1000 && bars[0]->value() == 420;
    }));
    screenshot(section, "downloading");
    http->open();

    // The signature is no signature: the install fails and says why.
    ASSERT_TRUE(until([&] { return texts(section).contains(UpdateText::noKey); }));
    ASSERT_NE(button(section, "Check for Updates"), nullptr) << "offered again after a failure";
    screenshot(section, "failed");

    // Offering the installed version makes the next check end up to date and must clear the
    // failure message.
    http->answers["https://h/appcast.json"].body =
        R"({"version":"1.4.2","dmg":"https://h/Veyra.tar.gz","signature":"https://h/Veyra.sig"})";
    button(section, "Check for Updates")->click();
    ASSERT_TRUE(until([&] { return texts(section).contains("✓ Up to date"); }));
    EXPECT_FALSE(texts(section).contains(UpdateText::noKey)) << "the failure goes with its status";
    ASSERT_NE(button(section, "Check Again"), nullptr);
    screenshot(section, "up-to-date");
    // Check Again must send exactly one more request and end in the same status.
    const std::size_t asked = http->count();
    button(section, "Check Again")->click();
    ASSERT_TRUE(until([&] { return http->count() == asked + 1 && texts(section).contains("✓ Up to date"); }));
}

TEST_F(UpdateSectionTest, TheToggleIsTheAutomaticCheckSetting) {
    // The stored false must show as an unchecked toggle; one click must both turn the updater's
    // setting on and write it back through writeCheckAutomatically.
    stored = false;
    Updater updater(env);
    UpdateSection section(updater);
    auto* toggle = section.findChild<QCheckBox*>();
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "Check for updates automatically");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(updater.checkAutomatically());
    EXPECT_EQ(stored, true);
}

}  // namespace
