// The setup flow driven as a person drives it, page by page, in the real
// widgets on an Xvfb display: which page comes first and next from the
// state, Back and its history, the shortened flows, the enrolment ring, the
// password check, the terminal commands and the try of the lock screen. Each
// page leaves a screenshot in the build folder, and none may outgrow a
// 1280 × 800 screen or clip its text.

#include "app/ui/SetupView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/store/Store.h"
#include "app/ui/ScanRing.h"
#include "app/ui/UiSettings.h"
#include "tests/store/TempHome.h"
#include "tests/ui/FakeSystem.h"
#include "tests/ui/UiTest.h"

namespace fs = std::filesystem;

namespace {

using Step = SetupView::Step;

// A gate the fake system's work waits at, for a test to open; shared, so a
// test that ends early cannot leave a thread waiting on a freed one.
struct Gate {
    // The mutex guards both flags, so the worker thread that waits and the test thread that opens
    // or polls the gate always see them consistently.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // The flag is set as soon as the worker arrives, before it blocks, so a test can wait until
    // the background work has really begun before acting, as when the window is closed mid-check.
    bool reached = false;
    void wait() {
        std::unique_lock lock(mutex);
        reached = true;
        // The wait is bounded at ten seconds, and the predicate ignores spurious wakeups; a gate
        // nobody opens lets the worker go on after the timeout rather than hanging the run.
        opened.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    bool wasReached() {
        std::lock_guard lock(mutex);
        return reached;
    }
};

// Each test sets the fake system and the services first, then calls open(); the helpers below read
// the page the view currently shows, and fresh() takes everything down in a fixed order.
class SetupViewTest : public TempHome {
protected:
    void SetUp() override {
        REQUIRE_DESKTOP();
        TempHome::SetUp();
        // The answer is given at once, from whatever the fake camera holds when the request is
        // made, so a test can change system.camera just before pressing "Allow Camera".
        services.requestCameraAccess = [this](std::function<void(bool)> answer) {
            answer(system.camera == CameraAuthorization::authorized);
        };
        // The null check lets the view ask this before any state exists; only a state that is
        // still starting counts as loading.
        services.modelsLoading = [this] { return state && state->starting(); };
        // While verifierReady is false no enrolment is handed out, which is how the tests model
        // face models that have not loaded yet.
        services.findEnroll = [this]() -> EnrollModel::Enroll {
            if (!verifierReady) return {};
            return [this](const Verifier::Preview&, Verifier::Ticks ticks) -> std::optional<std::vector<Embedding>> {
                std::set<int> covered;
                // The fake scan lights every even segment, one at a time, reporting the growing
                // set each time; with 24 segments it would report 0, 2, …, 22 and end with 12 lit,
                // the segments / 2 the first-run test expects.
                for (int i = 0; i < ScanRing::segments; i += 2) {
                    covered.insert(i);
                    ticks(covered);
                }
                // A missing face yields no embeddings, which the no-face case expects to see as
                // the failed phase.
                if (!faceFound) return std::nullopt;
                // Two embeddings make the scan's result distinguishable from enrol(), which stores
                // only one, so tests can tell which of them wrote the faces.
                return std::vector<Embedding>{{1, 0}, {0, 1}};
            };
        };
        // Both commands are fixed strings ending in enable or disable, and tests compare the shown
        // command text against them exactly.
        services.sudoCommand = [](bool enable) {
            return std::optional<std::string>(std::string("sudo sh sudo-setup.sh ") + (enable ? "enable" : "disable"));
        };
        services.restartCommand = [](bool enable) {
            return std::optional<std::string>(std::string("sudo sh restart-setup.sh ") +
                                              (enable ? "enable" : "disable"));
        };
        // Each lock request is counted, and lockWorks decides the answer, so a test can make
        // locking fail and see the lockFailed phase.
        services.lockScreen = [this] {
            ++locks;
            return lockWorks;
        };
        services.screenLocked = [this] { return screenLocked; };
        // The sudo check is replaced by a plain button with a known object name; the finish
        // callback is kept so a test can end the check by hand, and stays empty if no check page
        // is ever built.
        services.sudoCheck = [this](std::function<void()> finish) {
            auto* page = new QPushButton("sudo check");
            page->setObjectName("sudoCheckStandIn");
            finishSudoCheck = std::move(finish);
            return page;
        };
    }
    void TearDown() override {
        // Widgets and state are taken down before the temporary home, so nothing of them outlives
        // the fixture.
        fresh();
        TempHome::TearDown();
    }
    // The pages go before the state they observe, as in the application,
    // where the state outlives every window.
    void fresh() {
        // The view is a child of the window once it is laid out, yet it is owned by this pointer;
        // resetting it first detaches it, whereas deleting the window first would destroy it under
        // the pointer. The state goes last because the view was built on a reference to it.
        view.reset();
        window.reset();
        state.reset();
    }
    void enrol() {
        // One primary embedding is written straight to the store, marking the user as enrolled
        // without running a scan.
        Faces faces;
        faces.primary = {{1, 0}};
        // A false result from saveFaces is taken here as success.
        ASSERT_FALSE(Store::saveFaces(faces));
    }
    void open(bool canGoBack = false) {
        view.reset();
        window.reset();
        // An existing state is kept, so a test can prepare it, for instance with
        // setSetupAlternate, before opening; refresh then makes it read the fake system as it is
        // now.
        if (!state) state = std::make_unique<AppState>(system.environment());
        state->refresh();
        window = std::make_unique<QWidget>();
        window->setWindowTitle("Veyra");
        auto* layout = new QVBoxLayout(window.get());
        // Zero margins make the window exactly as large as the view, so the screen-size limits in
        // look() measure the page itself.
        layout->setContentsMargins(0, 0, 0, 0);
        view.reset(new SetupView(*state, canGoBack, services));
        layout->addWidget(view.get());
        window->show();
        settle();
    }
    static void settle() {
        // Five passes over queued events, then a short wait, let posted updates and brief timers
        // run; longer background work is awaited with qWaitFor instead.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        QTest::qWait(20);
    }
    QWidget& page() { return *view->page(); }
    QString title() {
        auto* label = page().findChild<QLabel*>("title");
        return label ? label->text() : QString();
    }
    QString text() {
        auto* label = page().findChild<QLabel*>("text");
        return label ? label->text() : QString();
    }
    // Only buttons visible within the page count, matched by text or object name, and the first
    // match wins; a hidden button is treated as absent.
    QPushButton* button(const QString& name) {
        for (auto* b : page().findChildren<QPushButton*>())
            if (b->isVisibleTo(&page()) && (b->text() == name || b->objectName() == name)) return b;
        return nullptr;
    }
    void click(const QString& name) {
        QPushButton* b = button(name);
        // A fatal assertion inside a helper only returns from the helper, so the test goes on
        // after a failed click; the message names the step the view was on.
        ASSERT_TRUE(b) << "no button " << name.toStdString() << " on " << SetupView::name(view->step());
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    // A picture of the page, and the page must fit a laptop's screen with
    // every text shown whole.
    void look(const std::string& name) {
        // Past the page's fade-in, so the picture shows it as it rests.
        QTest::qWait(400);
        settle();
        // adjustSize lets the window take the size the page asks for, so the bounds checked below
        // are the page's natural size and not the size of an earlier page.
        window->adjustSize();
        settle();
        EXPECT_LE(window->width(), 1280) << name;
        EXPECT_LE(window->height(), 800) << name;
        for (QLabel* label : page().findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&page()) || label->text().isEmpty()) continue;
            // A wrapped label must be as tall as its text needs at its current width, while any
            // other label needs its hinted height; a wrapped label that needs three lines at 300
            // pixels fails if it is given only two lines.
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_GE(label->height(), needed) << name << ": \"" << label->text().toStdString() << "\" is cut";
            // Only labels that do not wrap are checked for width, since wrapped text can always
            // break onto another line.
            if (!label->wordWrap()) {
                EXPECT_GE(label->width(), label->minimumSizeHint().width())
                    << name << ": \"" << label->text().toStdString() << "\" is cut";
            }
        }
        UiTest::screenshot(*window, "setup-" + name);
    }

    // The fake's fields are read when a service is called or the state refreshes, so changing them
    // takes effect on the next request or refresh.
    UiTest::FakeSystem system;
    SetupView::Services services;
    // Set by the start-up's thread in the tests of the models' loading.
    std::atomic<bool> verifierReady = true;
    bool faceFound = true;
    bool lockWorks = true;
    // Optional, so the service can also report that the lock state is unknown; these tests only
    // use true and false.
    std::optional<bool> screenLocked = false;
    int locks = 0;
    std::function<void()> finishSudoCheck;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<SetupView> view;
};

TEST_F(SetupViewTest, FirstPageFollowsWhatIsMissing) {
    struct Case {
        const char* name;
        bool enrolled;
        CameraAuthorization camera;
        bool accessibility;
        PasswordState password;
        bool rejected;
        bool alternate;
        Step first;
    };
    using C = CameraAuthorization;
    using P = PasswordState;
    // Each case sets enrolment, camera, accessibility, password and the lock screen's rejection,
    // then names the page the view must open on; missing enrolment with no new look leads to the
    // welcome even when more is missing.
    const std::vector<Case> cases{
        {"nothing enrolled, the camera refused too", false, C::denied, false, P::missing, false, false, Step::welcome},
        {"a new look comes first of all", false, C::denied, false, P::missing, false, true, Step::face},
        {"enrolled, camera lost", true, C::denied, false, P::missing, false, false, Step::camera},
        {"enrolled, camera never asked", true, C::notDetermined, true, P::saved, false, false, Step::camera},
        {"enrolled, accessibility lost", true, C::authorized, false, P::saved, false, false, Step::accessibility},
        {"password missing", true, C::authorized, true, P::missing, false, false, Step::password},
        {"password unreadable", true, C::authorized, true, P::unreadable, false, false, Step::password},
        {"password refused by the lock screen", true, C::authorized, true, P::saved, true, false, Step::password},
        {"all in order: the welcome again", true, C::authorized, true, P::saved, false, false, Step::welcome},
    };
    for (const Case& c : cases) {
        // The faces file is removed on every pass because the store persists across the cases of
        // one test; without this, an enrolled case would leak into the next one.
        fs::remove(Store::facesURL());
        if (c.enrolled) enrol();
        system.camera = c.camera;
        system.accessibility = c.accessibility;
        system.password = c.password;
        (void)Store::defaults().setBoolean("passwordRejected", c.rejected);
        fresh();
        // A new state is made before open(), since open() only creates one when none exists and
        // the alternate flag must be set beforehand.
        state = std::make_unique<AppState>(system.environment());
        state->setSetupAlternate(c.alternate);
        open();
        EXPECT_EQ(SetupView::name(view->step()), std::string(SetupView::name(c.first))) << c.name;
    }
}

TEST_F(SetupViewTest, AWholeFirstRunFromWelcomeToDone) {
    system.password = PasswordState::missing;
    system.camera = CameraAuthorization::notDetermined;
    open();
    ASSERT_EQ(view->step(), Step::welcome);
    EXPECT_EQ(title(), "Unlock with a Look");
    EXPECT_FALSE(button("back")) << "the first page of a first run has no way back";
    look("welcome");
    click("Continue");

    ASSERT_EQ(view->step(), Step::camera);
    EXPECT_EQ(title(), "Allow the Camera");
    look("camera");
    system.camera = CameraAuthorization::authorized;
    click("Allow Camera");
    EXPECT_EQ(title(), "Camera Allowed");
    click("Continue");

    ASSERT_EQ(view->step(), Step::face);
    EXPECT_EQ(title(), "Set Up Your Face");
    look("face-ready");
    // lit keeps the largest number of segments the ring showed at any change of the enrolment
    // model.
    std::size_t lit = 0;
    // Found by name: the ring is no QObject class of its own.
    auto* ring = dynamic_cast<ScanRing*>(page().findChild<QWidget*>("scanRing"));
    ASSERT_TRUE(ring);
    view->enrollModel()->observe([&] { lit = std::max(lit, ring->ticks().size()); });
    click("Start");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->enrollModel()->phase() == EnrollModel::Phase::done; }, 5000));
    settle();
    EXPECT_EQ(title(), "Face Saved");
    EXPECT_EQ(lit, static_cast<std::size_t>(ScanRing::segments / 2)) << "the ring lit what the enrolment covered";
    EXPECT_EQ(Store::loadFaces().primary.size(), 2u) << "the enrolment is stored";
    look("face-done");
    click("Continue");

    ASSERT_EQ(view->step(), Step::password);
    EXPECT_EQ(page().findChild<QLineEdit*>("password")->placeholderText().toStdString(),
              "Password for " + Store::userName());
    EXPECT_FALSE(button("Skip")) << "nothing saved to skip to";
    EXPECT_FALSE(button("Continue")->isEnabled());
    // The fake now rejects the password, so the first attempt must leave the view on the password
    // page.
    system.loginPasswordAccepted = false;
    QTest::keyClicks(page().findChild<QLineEdit*>("password"), "wrong");
    auto gate = std::make_shared<Gate>();
    // The gate holds the check so the "Checking…" label can be seen; the lambda captures the
    // shared pointer, which keeps the gate alive for the worker.
    system.checking = [gate] { gate->wait(); };
    click("Continue");
    EXPECT_EQ(button("primary")->text(), "Checking…");
    gate->release();
    // Once the rejection arrives the primary button returns to "Continue" while the view stays on
    // the password page.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button("primary")->text() == "Continue"; }, 5000));
    EXPECT_EQ(view->step(), Step::password);
    EXPECT_EQ(page().findChild<QLabel*>("note")->text().toStdString(), "That is not the login password for ada.");
    look("password-wrong");
    system.loginPasswordAccepted = true;
    auto* field = page().findChild<QLineEdit*>("password");
    field->clear();
    QTest::keyClicks(field, "right one");
    // Return submits the field just as Continue does.
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->step() == Step::places; }, 3000));
    // Only the accepted password is saved; the rejected one never is.
    EXPECT_EQ(system.saved, std::vector<std::string>{"right one"});

    look("places");
    // All four place cards start checked; clicking one toggles it.
    for (const char* card : {"lockScreen", "admin", "sudo", "restart"}) EXPECT_TRUE(button(card)->isChecked()) << card;
    click("restart");  // leave the restart helper out
    click("Continue");
    EXPECT_EQ(Store::defaults().boolean(UiSettings::placesChosen), true);
    EXPECT_TRUE(state->adminPromptEnabled());

    ASSERT_EQ(view->step(), Step::terminal);
    // With the restart helper left out, the command shown is the sudo one alone.
    EXPECT_EQ(page().findChild<QLabel*>("command")->text(), "sudo sh sudo-setup.sh enable");
    look("terminal");
    click("Copy Command");
    // The copy is verified by reading the X clipboard back with xclip.
    EXPECT_EQ(UiTest::output("xclip", {"-o", "-selection", "clipboard"}), "sudo sh sudo-setup.sh enable");
    EXPECT_TRUE(button("Copied, Now Open a Terminal"));
    // Switching sudo on in the fake and refreshing models the command having been run; the view
    // must notice this without any click.
    system.sudo = IntegrationStatus::on;
    state->refresh();
    settle();
    ASSERT_TRUE(page().findChild<QPushButton*>("sudoCheckStandIn")) << "sudo switched on goes on to its check";
    finishSudoCheck();
    settle();

    ASSERT_EQ(view->step(), Step::tryUnlock);
    EXPECT_EQ(title(), "Try It Now");
    look("try-ready");
    // Locking is made to fail, so the try goes to lockFailed instead of locking.
    lockWorks = false;
    click("Lock and Try");
    EXPECT_EQ(view->tryPhase(), SetupView::TryPhase::lockFailed);
    EXPECT_EQ(title(), "Couldn't Lock Your Computer");
    look("try-lock-failed");
    click("Skip");

    ASSERT_EQ(view->step(), Step::done);
    EXPECT_EQ(title(), "Veyra Is Ready");
    EXPECT_FALSE(button("back")) << "no way back from the end";
    look("done");
    // The page is set to setup just before Done, so the move to the settings page can only come
    // from Done.
    state->setPage({AppState::Page::Kind::setup, false});
    click("Done");
    EXPECT_EQ(state->page().kind, AppState::Page::Kind::settings);
}

TEST_F(SetupViewTest, TheTryReportsTheFaceUnlockOrItsFailure) {
    enrol();
    open();
    struct Case {
        const char* name;
        std::optional<double> byFace;
        SetupView::TryPhase phase;
        const char* title;
    };
    const std::vector<Case> cases{
        {"unlocked by a face", 2.46, SetupView::TryPhase::worked, "Unlocked in 2.5 Seconds"},
        {"unlocked with the password", std::nullopt, SetupView::TryPhase::failed, "That Didn't Unlock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Choosing only the lock screen leaves nothing to install, so the view goes straight to
        // the try.
        view->choosePlaces(true, false, false, false);
        settle();
        ASSERT_EQ(view->step(), Step::tryUnlock) << "nothing to install: the terminal page is skipped";
        // The screen is reported unlocked at the click, then locked for 400 ms so the view can see
        // the lock, then unlocked again; the case's notification, if any, is posted while it is
        // locked.
        screenLocked = false;
        click("Lock and Try");
        EXPECT_EQ(locks > 0, true);
        EXPECT_EQ(view->tryPhase(), SetupView::TryPhase::locked);
        screenLocked = true;
        QTest::qWait(400);
        // With 2.46 seconds posted the title reads "2.5 Seconds", so the time is shown to one
        // decimal.
        if (c.byFace) NotificationCenter::shared().post(Notifications::veyraUnlockedByFace, *c.byFace);
        screenLocked = false;
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->tryPhase() != SetupView::TryPhase::locked; }, 3000));
        settle();
        EXPECT_EQ(view->tryPhase(), c.phase);
        EXPECT_EQ(title().toStdString(), c.title);
        look(std::string("try-") + (c.byFace ? "worked" : "failed"));
        // Back leaves the result page before the next case chooses the places again.
        view->back();
        settle();
    }
}

TEST_F(SetupViewTest, BackWalksTheHistoryThenLeavesForTheSettings) {
    enrol();
    state = std::make_unique<AppState>(system.environment());
    // The page is marked as setup before opening with canGoBack, as when the setup is entered from
    // the settings.
    state->setPage({AppState::Page::Kind::setup, true});
    open(true);
    ASSERT_EQ(view->step(), Step::welcome);
    EXPECT_TRUE(button("back")) << "opened from the settings: the way back is there at once";
    click("Continue");
    EXPECT_EQ(view->step(), Step::face) << "Continue on the welcome page leads to the face even when enrolled";
    click("back");
    EXPECT_EQ(view->step(), Step::welcome);
    // Back pops the history, so after one step forward and one back it is empty again.
    EXPECT_TRUE(view->history().empty());
    click("back");
    // Back with an empty history leaves the setup for the settings page.
    EXPECT_EQ(state->page().kind, AppState::Page::Kind::settings);
}

TEST_F(SetupViewTest, RepairsSkipWhatIsInOrder) {
    enrol();
    struct Case {
        const char* name;
        PasswordState password;
        Step afterCamera;
    };
    // Enrolment exists in both cases, so after the camera the face is skipped and the view goes to
    // the first thing still missing.
    for (const Case& c : std::vector<Case>{{"password missing too", PasswordState::missing, Step::password},
                                           {"password saved", PasswordState::saved, Step::places}}) {
        system.camera = CameraAuthorization::denied;
        system.password = c.password;
        fresh();
        open();
        ASSERT_EQ(view->step(), Step::camera) << c.name;
        EXPECT_NE(text().toStdString().find("video group"), std::string::npos);
        EXPECT_TRUE(button("Open Settings"));
        look("camera-refused");
        // The camera is allowed in the fake and the state refreshed, as if the user fixed it in
        // the settings; Continue then moves on.
        system.camera = CameraAuthorization::authorized;
        state->refresh();
        settle();
        click("Continue");
        EXPECT_EQ(view->step(), c.afterCamera) << c.name;
    }
}

TEST_F(SetupViewTest, ANewLookIsEnrolledAndNamedOnItsOwn) {
    enrol();
    state = std::make_unique<AppState>(system.environment());
    // The new look's name is set before opening, so the face page and the done page are titled
    // with it.
    state->setNewLookName("Glasses");
    state->setSetupAlternate(true);
    open(true);
    ASSERT_EQ(view->step(), Step::face);
    EXPECT_EQ(title(), "Set Up Glasses");
    look("face-new-look");
    click("Start");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->enrollModel()->phase() == EnrollModel::Phase::done; }, 5000));
    settle();
    EXPECT_EQ(text(), "Veyra now knows this look too.");
    click("Continue");
    EXPECT_EQ(view->step(), Step::done);
    EXPECT_EQ(title(), "Glasses Saved");
    look("done-new-look");
    const Faces faces = Store::loadFaces();
    // The scan is stored as one named look, and the primary enrolment from enrol() keeps its
    // single embedding.
    ASSERT_TRUE(faces.looks && faces.looks->size() == 1);
    EXPECT_EQ(faces.looks->front().name, "Glasses");
    EXPECT_EQ(faces.primary.size(), 1u) << "the main enrolment stays";
}

TEST_F(SetupViewTest, EnrolmentThatFindsNoFaceOrNoCameraSaysSo) {
    struct Case {
        const char* name;
        bool verifier, face;
        CameraAuthorization camera;
        EnrollModel::Phase phase;
        const char* title;
        const char* button;
    };
    const std::vector<Case> cases{
        {"no clear face", true, false, CameraAuthorization::authorized, EnrollModel::Phase::failed, "Face Not Found",
         "Try Again"},
        {"camera refused", true, true, CameraAuthorization::denied, EnrollModel::Phase::denied, "Camera Access Needed",
         "Open Camera Settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases have the verifier ready; they differ only in whether the fake finds a face
        // and whether the camera is allowed.
        verifierReady = c.verifier;
        faceFound = c.face;
        system.camera = c.camera;
        fresh();
        open();
        click("Continue");
        // With the camera refused the view stops on the camera page, and continueFrom moves past
        // it to the face page.
        if (view->step() == Step::camera) view->continueFrom();
        state->setSetupAlternate(false);
        ASSERT_TRUE(view->enrollModel() || view->step() == Step::camera);
        // A case that never reaches an enrolment model ends here without scanning.
        if (!view->enrollModel()) continue;
        click("Start");
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->enrollModel()->phase() == c.phase; }, 5000));
        settle();
        EXPECT_EQ(title().toStdString(), c.title);
        EXPECT_TRUE(button(c.button));
        look(std::string("face-") + (c.phase == EnrollModel::Phase::failed ? "failed" : "denied"));
    }
}

TEST_F(SetupViewTest, PlacesThatAreAlreadyInstalledNeedNoTerminal) {
    enrol();
    // Sudo is already on in the fake, so keeping it chosen needs no command, while switching it
    // off needs the disable command.
    system.sudo = IntegrationStatus::on;
    struct Case {
        const char* name;
        bool lockScreen, sudo;
        Step next;
        const char* command;
    };
    const std::vector<Case> cases{
        {"as installed, lock screen on", true, true, Step::tryUnlock, ""},
        {"as installed, lock screen off: no try", false, true, Step::done, ""},
        {"sudo switched off", true, false, Step::terminal, "sudo sh sudo-setup.sh disable"},
    };
    for (const Case& c : cases) {
        open();
        // The third argument carries the case's sudo choice; the second and fourth are left off in
        // every case.
        view->choosePlaces(c.lockScreen, false, c.sudo, false);
        settle();
        EXPECT_EQ(SetupView::name(view->step()), std::string(SetupView::name(c.next))) << c.name;
        if (c.next != Step::terminal) continue;
        EXPECT_EQ(page().findChild<QLabel*>("command")->text().toStdString(), c.command);
        // Switched off: once done the page moves on without a sudo check.
        system.sudo = IntegrationStatus::off;
        state->refresh();
        settle();
        EXPECT_EQ(view->step(), Step::tryUnlock) << c.name;
        // No sudo check page was built, so the finish callback is still empty.
        EXPECT_FALSE(finishSudoCheck);
    }
}

// PAM answers a wrong password late on purpose; the window must go on
// drawing meanwhile, show that it checks, and take the verdict whenever it
// comes, even after the window is gone.
TEST_F(SetupViewTest, ThePasswordCheckLeavesTheWindowAnswering) {
    enrol();
    system.password = PasswordState::missing;
    auto gate = std::make_shared<Gate>();
    system.checking = [gate] { gate->wait(); };
    open();
    ASSERT_EQ(view->step(), Step::password);
    auto* field = page().findChild<QLineEdit*>("password");
    QTest::keyClicks(field, "slow one");
    click("Continue");
    // While the check runs, the primary button shows "Checking…" and is disabled, and so is the
    // field.
    QPushButton* busy = button("primary");
    EXPECT_EQ(busy->text(), "Checking…");
    EXPECT_FALSE(busy->isEnabled());
    EXPECT_FALSE(field->isEnabled()) << "the password cannot change under the check";
    // A Return pressed during the check must not start a second one; the single saved password
    // below confirms this.
    QTest::keyClick(field, Qt::Key_Return);

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // The timer ticks every 20 ms; at least ten ticks while the worker sits at the gate show that
    // the event loop kept running during the check.
    ticker.start(20);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 10 && gate->wasReached(); }, 3000))
        << "the window stood still during the check (" << ticks << " timer ticks)";
    look("password-checking");
    EXPECT_EQ(view->step(), Step::password);
    gate->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->step() == Step::places; }, 5000));
    EXPECT_EQ(system.saved, std::vector<std::string>{"slow one"}) << "checked and saved once";

    // The window closed while the check runs.
    system.password = PasswordState::missing;
    system.saved.clear();
    gate = std::make_shared<Gate>();
    system.checking = [gate] { gate->wait(); };
    open();
    ASSERT_EQ(view->step(), Step::password);
    QTest::keyClicks(page().findChild<QLineEdit*>("password"), "late");
    click("Continue");
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->wasReached(); }, 3000));
    // The view and window are destroyed while the worker still waits at the gate, so the verdict
    // arrives with no page to receive it.
    view.reset();
    window.reset();
    gate->release();
    // The state outlives the windows, so it still turns the accepted password into the saved
    // state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->password() == PasswordState::saved; }, 5000))
        << "the verdict still reaches the state";
    settle();
}

// The verifier is made in the background at launch; a Start pressed before
// it is there waits for it and then scans, and never blames the camera.
TEST_F(SetupViewTest, AStartBeforeTheModelsLoadWaitsForThem) {
    struct Case {
        const char* name;
        bool loads;
        const char* title;
    };
    const std::vector<Case> cases{
        {"the models come", true, "Face Saved"},
        {"the models never come", false, "Face Check Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        verifierReady = false;
        AppState::Environment env = system.environment();
        // The factory waits at the gate and always throws; when the case loads, it sets
        // verifierReady first, so the services then hand out the fake scan even though the state
        // gets no verifier.
        env.makeVerifier = [gate, this, loads = c.loads]() -> std::unique_ptr<Verifier> {
            gate->wait();
            // Stands in for a verifier the services hand out; the state's
            // own stays empty either way.
            if (loads) verifierReady = true;
            throw VeyraError("no camera models in this test");
        };
        state = std::make_unique<AppState>(env);
        // start() begins loading in the background, and modelsLoading reports true until the
        // factory returns or throws.
        state->start();
        open();
        click("Continue");
        ASSERT_EQ(view->step(), Step::face);
        std::vector<std::string> titles;
        // Every title seen at a change of the enrolment model is recorded, so the test can check
        // afterwards that the camera was never blamed.
        view->enrollModel()->observe([&] { titles.push_back(title().toStdString()); });
        click("Start");
        EXPECT_EQ(title(), "Getting Ready");
        EXPECT_EQ(text(), "Veyra is loading its face models. The scan starts in a moment.");
        ASSERT_TRUE(button("Starting…"));
        EXPECT_FALSE(button("Starting…")->isEnabled());
        // The model stays in the ready phase while the start waits; no scan begins without the
        // models.
        EXPECT_EQ(view->enrollModel()->phase(), EnrollModel::Phase::ready) << "no scan without the models";
        look("face-loading");
        gate->release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return title() == c.title; }, 5000)) << title().toStdString();
        settle();
        for (const std::string& seen : titles) EXPECT_NE(seen, "Camera Access Needed");
        if (c.loads) {
            EXPECT_EQ(view->enrollModel()->phase(), EnrollModel::Phase::done);
        } else {
            EXPECT_TRUE(button("Try Again"));
            // When the models never come, the model returns to ready and offers another try
            // instead of failing the scan.
            EXPECT_EQ(view->enrollModel()->phase(), EnrollModel::Phase::ready);
            look("face-unavailable");
        }
        // Each case takes the state and the windows down and removes the faces, so the next case
        // starts unenrolled and with its own state.
        fresh();
        fs::remove(Store::facesURL());
    }
}

// Accessibility lost after enrolment: the repair opens on its page, which
// asks for it, comes forward once it is on, and then goes on to the rest.
TEST_F(SetupViewTest, TheAccessibilityPageAsksUntilItIsOn) {
    enrol();
    system.accessibility = false;
    int helpers = 0;
    // The helper only counts its calls, so the test can see that "Open Settings" asked for it
    // exactly once.
    services.showAccessibilityHelper = [&] { ++helpers; };
    open();
    ASSERT_EQ(view->step(), Step::accessibility);
    EXPECT_EQ(title(), "Allow Accessibility");
    EXPECT_EQ(text(),
              "Veyra needs this to enter your password for you. It does not read what you type.\nTurn on your "
              "desktop's accessibility support. The guide shows what is missing.");
    look("accessibility");
    click("Open Settings");
    EXPECT_EQ(helpers, 1);
    // Accessibility turned on and refreshed makes the page change its title in place, without any
    // click.
    system.accessibility = true;
    state->refresh();
    settle();
    EXPECT_EQ(title(), "Accessibility Is On");
    look("accessibility-on");
    click("Continue");
    // Face and password are already in order, so Continue goes straight to the places.
    EXPECT_EQ(view->step(), Step::places) << "face and password are in order";
}

// While the head moves the page says how, lights what the enrolment has
// covered, and offers no button that could start a second scan.
TEST_F(SetupViewTest, TheRingFillsWhileTheHeadMoves) {
    auto gate = std::make_shared<Gate>();
    // This scan lights the first half of the ring in a single report, then blocks at the gate,
    // holding the model in the scanning phase for the checks below.
    services.findEnroll = [gate]() -> EnrollModel::Enroll {
        return [gate](const Verifier::Preview&, Verifier::Ticks ticks) -> std::optional<std::vector<Embedding>> {
            std::set<int> covered;
            for (int i = 0; i < ScanRing::segments / 2; ++i) covered.insert(i);
            ticks(covered);
            gate->wait();
            return std::vector<Embedding>{{1, 0}};
        };
    };
    open();
    click("Continue");
    ASSERT_EQ(view->step(), Step::face);
    click("Start");
    auto* ring = dynamic_cast<ScanRing*>(page().findChild<QWidget*>("scanRing"));
    ASSERT_TRUE(ring);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ring->ticks().size() == static_cast<std::size_t>(ScanRing::segments / 2); }, 5000));
    EXPECT_EQ(view->enrollModel()->phase(), EnrollModel::Phase::scanning);
    EXPECT_EQ(title(), "Move Your Head Slowly");
    EXPECT_EQ(text(), "Move your head in a circle to complete the ring.");
    // Neither the primary nor the secondary button is shown while the scan runs.
    EXPECT_FALSE(button("primary")) << "no button while scanning";
    EXPECT_FALSE(button("secondary"));
    look("face-scanning");
    gate->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->enrollModel()->phase() == EnrollModel::Phase::done; }, 5000));
}

}  // namespace
