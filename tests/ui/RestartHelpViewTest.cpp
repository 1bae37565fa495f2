// The restart help page in the real widgets: what a diagnostics run shows
// for no, one and several problems, that it runs off the main thread and
// logs its line, and what the fix buttons do; with screenshots.

#include "app/ui/RestartHelpView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "tests/store/TempHome.h"
#include "tests/ui/FakeSystem.h"
#include "tests/ui/UiTest.h"

namespace {

using RestartDiagnostics::Fix;
using RestartDiagnostics::Problem;

class RestartHelpViewTest : public TempHome {
protected:
    // Builds a fresh state and view with every action replaced by a counter. diagnose returns
    // whatever problems holds when it runs, and notes whether it ever ran on the thread that built
    // the fixture.
    void SetUp() override {
        REQUIRE_DESKTOP();
        TempHome::SetUp();
        // The application makes the log's folder at start.
        std::filesystem::create_directories(Store::logURL().parent_path());
        state = std::make_unique<AppState>(system.environment());
        RestartHelpView::Actions actions;
        actions.diagnose = [this] {
            ++runs;
            ranOnMain = ranOnMain || std::this_thread::get_id() == mainThread;
            return problems;
        };
        actions.retryArming = [this] { ++retries; };
        actions.setUpHelper = [this] { ++setUps; };
        actions.lockNow = [this] { ++locks; };
        actions.reportBug = [this] { ++bugReports; };
        view = std::make_unique<RestartHelpView>(*state, actions);
        view->setWindowTitle("Veyra");
        view->show();
    }
    void TearDown() override {
        view.reset();
        state.reset();
        TempHome::TearDown();
    }
    void run() {
        // The view must report running() straight after the call. A run counts as finished once
        // retryArming has been called again, and 50 ms more lets the page redraw.
        const int before = retries;
        view->runDiagnostics();
        EXPECT_TRUE(view->running());
        ASSERT_TRUE(QTest::qWaitFor([&] { return retries > before; }, 5000));
        QTest::qWait(50);
    }
    QString heading() { return view->findChild<QLabel*>("heading")->text(); }
    QPushButton* button(const QString& text) {
        for (auto* b : view->findChildren<QPushButton*>())
            if (b->text() == text && b->isVisibleTo(view.get())) return b;
        return nullptr;
    }
    std::string logText() {
        // An empty task synced on the log queue waits until every write queued before it is done,
        // so the file holds the latest line.
        logQueue().sync([] {});
        return read(Store::logURL());
    }

    UiTest::FakeSystem system;
    std::unique_ptr<AppState> state;
    std::unique_ptr<RestartHelpView> view;
    std::vector<Problem> problems;
    std::thread::id mainThread = std::this_thread::get_id();
    // Atomic since diagnose may be called off the main thread.
    std::atomic<int> runs = 0;
    bool ranOnMain = false;
    int retries = 0, setUps = 0, locks = 0, bugReports = 0;
};

TEST_F(RestartHelpViewTest, ARunShowsItsProblemsAndLogsThem) {
    struct Case {
        const char* name;
        std::vector<Problem> problems;
        const char* heading;
        const char* log;
    };
    const Problem missing{"The restart helper is missing", "Some of its files are gone: x. Set it up again.",
                          Fix::setUpHelper};
    const Problem lockOff{"Lock screen unlock is off", "After a restart Veyra checks your face.",
                          Fix::turnOnLockScreen};
    const std::vector<Case> cases{
        {"none", {}, "No Problems Found", "restart diagnostics: no problems"},
        {"one", {missing}, "1 Problem Found", "restart diagnostics: The restart helper is missing"},
        {"two",
         {missing, lockOff},
         "2 Problems Found",
         "restart diagnostics: The restart helper is missing; Lock screen unlock is off"},
    };
    // Each case replaces problems and runs again. The heading counts them, the log line joins
    // their titles with "; ", and each problem needs its fix button shown.
    for (const Case& c : cases) {
        problems = c.problems;
        run();
        EXPECT_EQ(heading().toStdString(), c.heading) << c.name;
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.name;
        for (const Problem& p : c.problems) EXPECT_TRUE(button(RestartHelpView::fixTitle(p.fix))) << p.title;
        QApplication::processEvents();
        for (QLabel* label : view->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(view.get()) || label->text().isEmpty()) continue;
            // Wrapped labels need heightForWidth at their current width, others their size hint; a
            // label shorter than that would clip its text.
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_GE(label->height(), needed) << c.name << ": \"" << label->text().toStdString() << "\" is cut";
        }
        EXPECT_LE(view->height(), 800);
        UiTest::screenshot(*view, std::string("restart-help-") + c.name);
    }
    // ranOnMain stays true once any run was on the main thread.
    EXPECT_FALSE(ranOnMain) << "the diagnostics block, so they run off the main thread";
    EXPECT_EQ(retries, 3) << "each run lets arming try again at once";
}

TEST_F(RestartHelpViewTest, FixesDoWhatTheySay) {
    // Each fix is applied directly and judged by what it changed. Turning on the lock screen also
    // reruns the diagnostics, so retries reaches 1. The password fix marks the password rejected,
    // and finishing setup posts the setup notification.
    state->setLockScreenEnabled(false);
    int setupAsked = 0;
    const int token =
        NotificationCenter::shared().observe(Notifications::veyraNeedsSetup, [&](const std::any&) { ++setupAsked; });
    view->apply(Fix::turnOnLockScreen);
    EXPECT_TRUE(state->lockScreenEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return retries == 1; }, 5000)) << "and the diagnostics run again";
    view->apply(Fix::turnOnOpenAtLogin);
    EXPECT_TRUE(system.loginItem);
    view->apply(Fix::enterPassword);
    EXPECT_TRUE(state->passwordRejected()) << "so the password page is offered";
    view->apply(Fix::finishSetup);
    QApplication::processEvents();
    EXPECT_EQ(setupAsked, 1);
    view->apply(Fix::setUpHelper);
    view->apply(Fix::openLoginItems);
    view->apply(Fix::lockNow);
    view->apply(Fix::reportBug);
    // setUps counts across setUpHelper and openLoginItems together, which must give 2.
    EXPECT_EQ(setUps, 2);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(bugReports, 1);
    // Done on the restart help page leads to settings.
    state->setPage({AppState::Page::Kind::restartHelp, false});
    button("Done")->click();
    EXPECT_EQ(state->page().kind, AppState::Page::Kind::settings);
    NotificationCenter::shared().remove(token);
}

}  // namespace
