/*
 * Runs the setup wizard as a sequence of steps; build makes a fresh page for each step and show
 * swaps it in. go pushes the current step onto history_ so back can return to it. show resets all
 * per-page state (the enrolment model, the page watcher and the try poll) and bumps pageSerial_,
 * so callbacks from an earlier page can tell they are stale. AppState notifications reach a page
 * through pageWatch_, and callbacks that can outlive the view hold a weak pointer to alive_ rather
 * than this. continueFrom and firstStep hold the order of the steps.
 */
#include "app/ui/SetupView.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <any>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/store/Log.h"
#include "app/store/Password.h"
#include "app/store/Store.h"
#include "app/ui/CommandSheet.h"
#include "app/ui/ScanRing.h"
#include "app/ui/UiSettings.h"
#include "app/ui/Widgets.h"

namespace {

using Step = SetupView::Step;

// A page: its content above a row of buttons, the prominent one last.
struct PageParts {
    QWidget* page;
    QVBoxLayout* content;
    QHBoxLayout* buttons;
};

// An empty symbol or text leaves that label out. The title is always added, even when empty,
// because the face and try pages look it up afterwards and set its text.
PageParts makePage(const QString& symbol, const QString& title, const QString& text) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 24, 40, 24);
    layout->setSpacing(12);
    if (!symbol.isEmpty()) {
        auto* glyph = new QLabel(symbol);
        QFont big = glyph->font();
        big.setPointSizeF(big.pointSizeF() * 3);
        glyph->setFont(big);
        glyph->setAlignment(Qt::AlignHCenter);
        layout->addWidget(glyph);
    }
    QLabel* heading = Widgets::title(title);
    heading->setAlignment(Qt::AlignHCenter);
    layout->addWidget(heading);
    if (!text.isEmpty()) {
        QLabel* body = Widgets::text(text);
        body->setAlignment(Qt::AlignHCenter);
        body->setObjectName("text");
        layout->addWidget(body);
    }
    auto* content = new QVBoxLayout;
    layout->addLayout(content);
    // The stretch keeps the buttons at the bottom.
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    // This stretch is item 0 of the row, so buttons sit at the right.
    buttons->addStretch();
    layout->addLayout(buttons);
    return {page, content, buttons};
}

QPushButton* primary(QHBoxLayout* row, const QString& title) {
    auto* button = new QPushButton(title);
    // Default and autoDefault let Enter press this button.
    button->setDefault(true);
    button->setAutoDefault(true);
    button->setObjectName("primary");
    button->setMinimumWidth(140);
    row->addWidget(button);
    return button;
}

QPushButton* secondary(QHBoxLayout* row, const QString& title) {
    auto* button = new QPushButton(title);
    button->setFlat(true);
    button->setObjectName("secondary");
    // Inserted right after the leading stretch, so it sits left of the primary button.
    row->insertWidget(1, button);
    return button;
}

// A symbol, a bold title and a text.
QWidget* featureRow(const QString& symbol, const QString& title, const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    auto* glyph = new QLabel(symbol);
    QFont big = glyph->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    glyph->setFont(big);
    glyph->setFixedWidth(44);
    layout->addWidget(glyph, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    auto* heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    words->addWidget(heading);
    words->addWidget(Widgets::text(text));
    layout->addLayout(words, 1);
    return row;
}

}  // namespace

// These names become the object names of the page frames in show; any value outside the enum gives
// "?".
const char* SetupView::name(Step step) {
    switch (step) {
        case Step::welcome:
            return "welcome";
        case Step::camera:
            return "camera";
        case Step::accessibility:
            return "accessibility";
        case Step::face:
            return "face";
        case Step::password:
            return "password";
        case Step::places:
            return "places";
        case Step::terminal:
            return "terminal";
        case Step::tryUnlock:
            return "tryUnlock";
        case Step::done:
            return "done";
    }
    return "?";
}

SetupView::SetupView(AppState& state, bool canGoBack, Services services, QWidget* parent)
    : QWidget(parent),
      state_(state),
      canGoBack_(canGoBack),
      services_(std::move(services)),
      layout_(new QVBoxLayout(this)) {
    setObjectName("setup");
    layout_->setContentsMargins(0, 0, 0, 0);
    setMinimumSize(620, 560);
    // Callbacks hold a weak copy of alive_. The destructor resets alive_ first, so any later
    // callback finds it expired and returns without touching the view.
    std::weak_ptr<SetupView*> alive = alive_;
    stateToken_ = state_.observe([alive](std::string_view field) {
        if (auto self = alive.lock()) (*self)->stateChanged(field);
    });
    unlockedToken_ =
        NotificationCenter::shared().observe(Notifications::veyraUnlockedByFace, [alive](const std::any& object) {
            auto self = alive.lock();
            if (!self || (*self)->tryPhase_ != TryPhase::locked) return;
            const double* seconds = std::any_cast<double>(&object);
            (*self)->trySeconds_ = seconds ? std::optional<double>(*seconds) : std::nullopt;
        });
    // Polls the screen's lock state four times a second while a try runs.
    tryPoll_.setInterval(250);
    connect(&tryPoll_, &QTimer::timeout, this, [this] {
        // With no screenLocked service, or an unknown answer, the reading is neither locked nor
        // unlocked.
        const std::optional<bool> locked = services_.screenLocked ? services_.screenLocked() : std::nullopt;
        if (locked == true) trySawLock_ = true;
        // A try ends only on an unlocked reading after a locked one, so the moments before the
        // lock takes hold are not taken for an unlock.
        if (locked != false || !trySawLock_) return;
        tryPoll_.stop();
        // The unlocker's word comes just before or after the session's.
        QTimer::singleShot(1000, this, [this] {
            // Checked again after the delay because show resets the phase. A timing in trySeconds_
            // means the unlock notice arrived.
            if (tryPhase_ != TryPhase::locked) return;
            setTryPhase(trySeconds_ ? TryPhase::worked : TryPhase::failed);
            if (QWidget* top = window()) {
                top->raise();
                top->activateWindow();
            }
        });
    });
    // The first page comes from the state, so setup reopened with a saved face can start at a
    // missing permission or at the password.
    show(firstStep());
}

SetupView::~SetupView() {
    // Reset before anything else, so queued callbacks see the view as gone.
    alive_.reset();
    state_.forget(stateToken_);
    NotificationCenter::shared().remove(unlockedToken_);
}

// Camera first, then accessibility; null once both are granted.
std::optional<Step> SetupView::permissionStep() const {
    if (state_.camera() != CameraAuthorization::authorized) return Step::camera;
    if (!state_.accessibility()) return Step::accessibility;
    return std::nullopt;
}

// Worked cases: a new look starts at face; no face yet starts at welcome; a face with the camera
// unauthorized starts at camera; an unsaved or rejected password starts at password; otherwise
// welcome.
Step SetupView::firstStep() const {
    if (state_.setupAlternate()) return Step::face;
    if (state_.faces().primary.empty()) return Step::welcome;
    if (const auto permission = permissionStep()) return *permission;
    if (state_.password() != PasswordState::saved || state_.passwordRejected()) return Step::password;
    return Step::welcome;
}

Step SetupView::afterPermissions() const {
    // Coming from welcome always rescans the face; otherwise the scan runs only when no face is
    // saved.
    if (fromWelcome_ || state_.faces().primary.empty()) return Step::face;
    return nextAfterFace();
}

Step SetupView::nextAfterFace() const {
    if (state_.password() != PasswordState::saved || state_.passwordRejected()) return Step::password;
    return Step::places;
}

std::vector<std::string> SetupView::terminalCommands(bool sudo, bool restart) const {
    std::vector<std::string> commands;
    // A command is added only when the wanted state differs from the current one, and only when
    // the service returns one. Outdated counts as not on, so choosing it gives a command and
    // declining it gives none.
    if (sudo != (state_.sudo() == IntegrationStatus::on) && services_.sudoCommand)
        if (const auto command = services_.sudoCommand(sudo)) commands.push_back(*command);
    if (restart != (state_.restartUnlock() == IntegrationStatus::on) && services_.restartCommand)
        if (const auto command = services_.restartCommand(restart)) commands.push_back(*command);
    return commands;
}

// Back shows on every page but done, when there is history or the caller allowed leaving from the
// first page.
bool SetupView::backOffered() const { return step_ != Step::done && (!history_.empty() || canGoBack_); }

void SetupView::continueFrom() {
    switch (step_) {
        case Step::welcome:
            fromWelcome_ = true;
            // After welcome comes the first missing permission, else the face scan.
            go(permissionStep().value_or(Step::face));
            break;
        case Step::camera:
        case Step::accessibility:
            // Stays on permission pages while one is still missing, so camera then accessibility
            // can both be shown in turn.
            go(permissionStep().value_or(afterPermissions()));
            break;
        case Step::face:
            // A new look ends after its scan; the main face goes on to password or places.
            go(state_.setupAlternate() ? Step::done : nextAfterFace());
            break;
        case Step::password:
            go(Step::places);
            break;
        case Step::places:
            // The page's own Continue calls choosePlaces with its cards, so this branch chooses
            // all four only when continueFrom is called directly.
            choosePlaces(true, true, true, true);
            break;
        case Step::terminal:
        case Step::tryUnlock:
            // Terminal leads to the try page when the lock screen is enabled; the try page always
            // leads to done.
            go(step_ == Step::terminal && state_.lockScreenEnabled() ? Step::tryUnlock : Step::done);
            break;
        case Step::done:
            leave();
            break;
    }
}

void SetupView::choosePlaces(bool lockScreen, bool admin, bool sudo, bool restart) {
    state_.setLockScreenEnabled(lockScreen);
    state_.setAdminPromptEnabled(admin);
    (void)Store::defaults().setBoolean(UiSettings::placesChosen, true);
    terminalChoice_ = {sudo, restart};
    // With no command to run, the terminal page is skipped.
    if (terminalCommands(sudo, restart).empty())
        go(state_.lockScreenEnabled() ? Step::tryUnlock : Step::done);
    else
        go(Step::terminal);
}

void SetupView::go(Step step) {
    // The step being left is pushed so back can return to it; back calls show directly and pushes
    // nothing.
    history_.push_back(step_);
    show(step);
}

void SetupView::back() {
    // With no history, Back leaves setup.
    if (history_.empty()) {
        leave();
        return;
    }
    const Step last = history_.back();
    history_.pop_back();
    show(last);
}

// A default page leaves setup.
void SetupView::leave() { state_.setPage({}); }

void SetupView::show(Step step) {
    step_ = step;
    // The new serial marks callbacks from the page being left as stale.
    ++pageSerial_;
    // The old page's scan and state reactions stop here, before the new page builds its own.
    enroll_.reset();
    pageWatch_ = nullptr;
    tryPoll_.stop();
    tryPhase_ = TryPhase::ready;
    trySeconds_.reset();
    trySawLock_ = false;
    if (page_) {
        layout_->removeWidget(page_);
        page_->hide();
        // deleteLater lets a click still running in the old page finish first.
        page_->deleteLater();
    }
    // build runs before backOffered is checked and may set pageWatch_ and enroll_ for the new
    // page.
    QWidget* content = build(step);
    auto* frame = new QWidget;
    frame->setObjectName(name(step));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    if (backOffered()) {
        auto* back = new QPushButton("‹ Back");
        back->setFlat(true);
        back->setObjectName("back");
        connect(back, &QPushButton::clicked, this, [this] { this->back(); });
        column->addWidget(back, 0, Qt::AlignLeft);
    }
    column->addWidget(content, 1);
    page_ = frame;
    layout_->addWidget(frame);
    // A page slides in softly rather than snapping.
    auto* fade = new QGraphicsOpacityEffect(frame);
    frame->setGraphicsEffect(fade);
    auto* animation = new QPropertyAnimation(fade, "opacity", frame);
    animation->setDuration(350);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect is removed when the fade ends, so the page is drawn without it afterwards.
    connect(animation, &QPropertyAnimation::finished, frame, [frame] { frame->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SetupView::stateChanged(std::string_view field) {
    // A copy is called, because the watcher may replace or clear pageWatch_ while it runs, as the
    // terminal page's does.
    if (pageWatch_) {
        const auto watch = pageWatch_;
        watch(field);
    }
}

QWidget* SetupView::build(Step step) {
    switch (step) {
        case Step::welcome:
            return welcomePage();
        case Step::camera:
            return cameraPage();
        case Step::accessibility:
            return accessibilityPage();
        case Step::face:
            return facePage();
        case Step::password:
            return passwordPage();
        case Step::places:
            return placesPage();
        case Step::terminal:
            return terminalPage();
        case Step::tryUnlock:
            return tryPage();
        case Step::done:
            return donePage();
    }
    // Falls back to an empty page for a value outside the enum.
    return new QWidget;
}

QWidget* SetupView::welcomePage() {
    PageParts p =
        makePage("👁", "Unlock with a Look", "Lock your computer, look at it, and blink. Veyra does the rest.");
    p.content->addWidget(featureRow("🔓", "Ready when you are", "The camera starts as soon as your computer locks."));
    p.content->addWidget(featureRow("✋", "Private", "Your face data stays on this computer. No images are saved."));
    p.content->addWidget(featureRow("🔑", "Your password still works",
                                    "Computer cameras have no depth sensor, so Veyra is less secure than a password."));
    connect(primary(p.buttons, "Continue"), &QPushButton::clicked, this, [this] { continueFrom(); });
    return p.page;
}

QWidget* SetupView::cameraPage() {
    const CameraAuthorization camera = state_.camera();
    const bool allowed = camera == CameraAuthorization::authorized;
    const bool refused = camera == CameraAuthorization::denied || camera == CameraAuthorization::restricted;
    QString text = "Veyra uses the camera to see your face when you unlock. No images are saved.";
    // Denied and restricted cannot be asked again, so the page sends the person to settings
    // instead.
    if (refused) text += "\nAdd yourself to the video group, then log in again.";
    PageParts p = makePage("📷", allowed ? "Camera Allowed" : "Allow the Camera", text);
    if (allowed) {
        connect(primary(p.buttons, "Continue"), &QPushButton::clicked, this, [this] { continueFrom(); });
    } else if (!refused) {
        connect(primary(p.buttons, "Allow Camera"), &QPushButton::clicked, this, [this] {
            std::weak_ptr<SetupView*> alive = alive_;
            // The answer hops onto qApp's thread and checks alive_ before touching the view.
            if (services_.requestCameraAccess)
                services_.requestCameraAccess([alive](bool) {
                    QMetaObject::invokeMethod(qApp, [alive] {
                        auto self = alive.lock();
                        if (!self) return;
                        (*self)->state_.refresh();
                        // The page is rebuilt only if the camera step is still showing.
                        if ((*self)->step_ == Step::camera) (*self)->show(Step::camera);
                    });
                });
        });
    } else {
        connect(primary(p.buttons, "Open Settings"), &QPushButton::clicked, this, [this] {
            if (services_.openCameraSettings) services_.openCameraSettings();
        });
    }
    // The rebuild is queued, so the page is not torn down from inside AppState's notification; it
    // is skipped if the step has changed by then.
    pageWatch_ = [this](std::string_view field) {
        if (field != "camera") return;
        // Redrawn for the new status; brought forward once allowed.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (step_ != Step::camera) return;
                show(Step::camera);
                if (state_.camera() == CameraAuthorization::authorized) window()->activateWindow();
            },
            Qt::QueuedConnection);
    };
    return p.page;
}

QWidget* SetupView::accessibilityPage() {
    const bool trusted = state_.accessibility();
    QString text = "Veyra needs this to enter your password for you. It does not read what you type.";
    if (!trusted) text += "\nTurn on your desktop's accessibility support. The guide shows what is missing.";
    PageParts p = makePage("♿", trusted ? "Accessibility Is On" : "Allow Accessibility", text);
    if (trusted) {
        connect(primary(p.buttons, "Continue"), &QPushButton::clicked, this, [this] { continueFrom(); });
    } else {
        connect(primary(p.buttons, "Open Settings"), &QPushButton::clicked, this, [this] {
            if (services_.showAccessibilityHelper) services_.showAccessibilityHelper();
        });
    }
    // Same pattern as the camera page: rebuild queued, and the window is brought forward once
    // access is on.
    pageWatch_ = [this](std::string_view field) {
        if (field != "accessibility") return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (step_ != Step::accessibility) return;
                show(Step::accessibility);
                if (state_.accessibility()) window()->activateWindow();
            },
            Qt::QueuedConnection);
    };
    return p.page;
}

QWidget* SetupView::facePage() {
    const bool alternate = state_.setupAlternate();
    // Title and text start empty; redraw fills them.
    PageParts p = makePage("", "", "");
    auto* title = p.page->findChild<QLabel*>("title");
    auto* text = Widgets::text("");
    text->setAlignment(Qt::AlignHCenter);
    text->setObjectName("text");
    p.content->insertWidget(0, text);
    auto* ring = new ScanRing;
    p.content->addWidget(ring, 0, Qt::AlignHCenter);
    auto* start = primary(p.buttons, "");
    auto* again = secondary(p.buttons, "Try Again");

    AppState* state = &state_;
    // When enrolment finishes, the model's callback saves the views to AppState and passes whether
    // this is an extra look.
    enroll_ = std::make_unique<EnrollModel>(
        services_.findEnroll, services_.requestCameraAccess,
        [state](std::vector<Embedding> views) { state->saveFaces(std::move(views), state->setupAlternate()); });
    EnrollModel* model = enroll_.get();
    const QString lookName = QString::fromStdString(state_.newLookName());
    // Pressed before the face models are in: the page waits for them rather
    // than report a camera it has not tried; when they could not load, it
    // says that instead.
    enum class Wait { none, loading, broken };
    // Shared, so redraw, begin, the button handler and the watcher all see one wait state.
    auto wait = std::make_shared<Wait>(Wait::none);
    auto redraw = [=] {
        using P = EnrollModel::Phase;
        const P phase = model->phase();
        // While waiting, the model's phase is ignored and the ring is emptied.
        if (*wait != Wait::none) {
            const bool loading = *wait == Wait::loading;
            title->setText(loading ? "Getting Ready" : "Face Check Unavailable");
            text->setText(loading ? "Veyra is loading its face models. The scan starts in a moment."
                                  : "Veyra could not load its face models. Start Veyra again; if this stays, "
                                    "report a bug.");
            start->setText(loading ? "Starting…" : "Try Again");
            start->setEnabled(!loading);
            start->setVisible(true);
            again->setVisible(false);
            ring->setSession(nullptr);
            ring->setTicks({});
            ring->setDone(false);
            return;
        }
        start->setEnabled(true);
        switch (phase) {
            case P::ready:
                title->setText(alternate ? "Set Up " + lookName : "Set Up Your Face");
                text->setText(alternate
                                  ? "Change your look, for example put on your glasses. Then look at the camera."
                                  : "Sit in front of your computer, with light on your face. Look at the camera.");
                start->setText("Start");
                break;
            case P::scanning:
                title->setText("Move Your Head Slowly");
                text->setText("Move your head in a circle to complete the ring.");
                break;
            case P::failed:
                title->setText("Face Not Found");
                text->setText("Sit closer to the camera, with light on your face.");
                start->setText("Try Again");
                break;
            case P::denied:
                title->setText("Camera Access Needed");
                text->setText("Veyra cannot open the camera. Add yourself to the video group, then log in again.");
                start->setText("Open Camera Settings");
                break;
            case P::done:
                title->setText("Face Saved");
                text->setText(alternate ? "Veyra now knows this look too." : "Veyra now knows your face.");
                start->setText("Continue");
                break;
        }
        // Hidden during the scan; Try Again shows only in the denied phase, next to the settings
        // button.
        start->setVisible(phase != P::scanning);
        again->setVisible(phase == P::denied);
        // The ring gets the model's current session on each redraw, so the picture follows the
        // model.
        ring->setSession(model->session());
        ring->setTicks(model->ticks());
        ring->setDone(phase == P::done);
    };
    model->observe(redraw);
    redraw();
    // Three outcomes: still loading sets loading and waits for the verifier notice; loaded with an
    // enrolment found clears the wait and starts the scan; loaded without one sets broken.
    auto begin = [this, model, wait, redraw] {
        const bool loading = services_.modelsLoading && services_.modelsLoading();
        const bool ready = !loading && services_.findEnroll && services_.findEnroll();
        *wait = loading ? Wait::loading : ready ? Wait::none : Wait::broken;
        redraw();
        if (ready) model->start();
    };
    connect(start, &QPushButton::clicked, this, [this, model, wait, begin] {
        using P = EnrollModel::Phase;
        // done continues, denied opens camera settings, and any other phase or any wait starts
        // over.
        if (*wait == Wait::none && model->phase() == P::done)
            continueFrom();
        else if (*wait == Wait::none && model->phase() == P::denied) {
            if (services_.openCameraSettings) services_.openCameraSettings();
        } else
            begin();
    });
    connect(again, &QPushButton::clicked, this, begin);
    // The captured serial lets the queued start check that this face page is still on screen.
    pageWatch_ = [this, wait, begin, serial = pageSerial_](std::string_view field) {
        if (field != "verifier" || *wait != Wait::loading) return;
        // Announced from the start-up's hop to the main queue; the scan
        // starts once that is over.
        QMetaObject::invokeMethod(
            this,
            [this, wait, begin, serial] {
                if (serial == pageSerial_ && *wait == Wait::loading) begin();
            },
            Qt::QueuedConnection);
    };
    return p.page;
}

QWidget* SetupView::passwordPage() {
    PageParts p = makePage("🔑", "Enter Your Password",
                           "Veyra enters your password for you on the lock screen. It stays in your keyring and never "
                           "leaves this computer.");
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QString::fromStdString("Password for " + Store::userName()));
    field->setObjectName("password");
    field->setMaximumWidth(320);
    p.content->addWidget(field, 0, Qt::AlignHCenter);
    // A rejected password counts as not saved, so Skip is offered only for a saved password that
    // was not rejected.
    const bool hasSaved = state_.password() == PasswordState::saved && !state_.passwordRejected();
    auto* note = Widgets::text(hasSaved ? "Your password is saved." : "");
    note->setAlignment(Qt::AlignHCenter);
    note->setObjectName("note");
    p.content->addWidget(note);
    auto* save = primary(p.buttons, "Continue");
    save->setEnabled(false);
    if (hasSaved) connect(secondary(p.buttons, "Skip"), &QPushButton::clicked, this, [this] { continueFrom(); });
    connect(field, &QLineEdit::textChanged, save,
            [save](const QString& text) { save->setEnabled(!text.isEmpty() && save->text() != "Checking…"); });
    connect(save, &QPushButton::clicked, this, [=, this] { savePassword(field, note, save); });
    connect(field, &QLineEdit::returnPressed, this, [=, this] { savePassword(field, note, save); });
    return p.page;
}

void SetupView::savePassword(QLineEdit* field, QLabel* note, QPushButton* button) {
    // The button's label doubles as the in-flight flag, so Enter pressed during a check is
    // ignored.
    if (field->text().isEmpty() || button->text() == "Checking…") return;
    button->setText("Checking…");
    button->setEnabled(false);
    field->setEnabled(false);
    std::string password = field->text().toStdString();
    // The answer may come after the page, or the whole window, is gone.
    QPointer<QLineEdit> alive(field);
    QPointer<QLabel> noteAlive(note);
    QPointer<QPushButton> buttonAlive(button);
    std::weak_ptr<SetupView*> view = alive_;
    const int serial = pageSerial_;
    state_.savePassword(std::move(password), [=](std::optional<std::string> error) {
        const auto self = view.lock();
        // The answer is dropped if the view is gone, the page has changed, or any of the three
        // widgets was deleted.
        if (!self || (*self)->pageSerial_ != serial || !alive || !noteAlive || !buttonAlive) return;
        buttonAlive->setText("Continue");
        alive->setEnabled(true);
        if (error) {
            noteAlive->setText(QString::fromStdString(*error));
            // On failure the field keeps what was typed and the note shows AppState's error text.
            buttonAlive->setEnabled(!alive->text().isEmpty());
            alive->setFocus();
            return;
        }
        alive->clear();
        (*self)->continueFrom();
    });
}

QWidget* SetupView::placesPage() {
    PageParts p = makePage("", "Where to Use Your Face", "");
    // Before a first choice every card is on; once placesChosen is stored, the cards show the
    // current state, with outdated counting as on.
    bool choices[4] = {true, true, true, true};
    if (Store::defaults().boolean(UiSettings::placesChosen).value_or(false)) {
        choices[0] = state_.lockScreenEnabled();
        choices[1] = state_.adminPromptEnabled();
        choices[2] = state_.sudo() != IntegrationStatus::off;
        choices[3] = state_.restartUnlock() != IntegrationStatus::off;
    }
    struct Card {
        const char* name;
        const char* symbol;
        const char* title;
        const char* text;
    };
    const Card cards[4] = {
        {"lockScreen", "🔒", "Lock screen", "Unlocks your computer when you look and blink."},
        {"admin", "🛡", "Admin popups", "Fills in the password. You click the button."},
        {"sudo", "⌨", "sudo in a terminal", "Answers the sudo password prompt."},
        {"restart", "⟳", "After a restart", "Logs you in after a restart, then checks it's you."},
    };
    auto* grid = new QGridLayout;
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < 4; ++i) {
        auto* card = new QPushButton(QString::fromUtf8(cards[i].symbol) + "  " + cards[i].title + "\n" + cards[i].text);
        card->setCheckable(true);
        card->setChecked(choices[i]);
        card->setObjectName(cards[i].name);
        card->setMinimumSize(260, 72);
        card->setStyleSheet("QPushButton { text-align: left; padding: 10px; }");
        // Two columns: card i goes to row i/2, column i%2, so sudo sits at row 1, column 0.
        grid->addWidget(card, i / 2, i % 2);
        buttons.push_back(card);
    }
    p.content->addLayout(grid);
    connect(primary(p.buttons, "Continue"), &QPushButton::clicked, this, [this, buttons] {
        choosePlaces(buttons[0]->isChecked(), buttons[1]->isChecked(), buttons[2]->isChecked(),
                     buttons[3]->isChecked());
    });
    return p.page;
}

QWidget* SetupView::terminalPage() {
    const auto [sudo, restart] = terminalChoice_;
    std::string command;
    // Joined with &&, so each command runs only if the one before succeeded: two commands a and b
    // give "a && b".
    for (const std::string& each : terminalCommands(sudo, restart)) command += (command.empty() ? "" : " && ") + each;
    // Only turning sudo on, not keeping it on, calls for the sudo check afterwards.
    const bool turnsSudoOn = sudo && state_.sudo() != IntegrationStatus::on;
    PageParts p = makePage("🖥", "Finish in a Terminal",
                           "Linux allows sudo and restart changes only from a terminal. Paste this command there and "
                           "enter your password. This page moves on when it's done.");
    p.content->addWidget(Widgets::command(QString::fromStdString(command)));
    auto* copy = primary(p.buttons, "Copy Command");
    auto copied = std::make_shared<bool>(false);
    // The first click copies and relabels the button; later clicks open a terminal.
    connect(copy, &QPushButton::clicked, this, [this, copy, copied, command] {
        if (!*copied) {
            CommandSheet::copy(command);
            *copied = true;
            copy->setText("Copied, Now Open a Terminal");
        } else if (services_.openTerminal) {
            services_.openTerminal();
        }
    });
    QPointer<QWidget> page = p.page;
    pageWatch_ = [this, sudo, restart, turnsSudoOn, page](std::string_view field) {
        if (field != "sudo" && field != "restartUnlock") return;
        // Finished only when both integrations match the choice, with outdated counting as not on.
        const bool finished = (state_.sudo() == IntegrationStatus::on) == sudo &&
                              (state_.restartUnlock() == IntegrationStatus::on) == restart;
        if (!finished || !page) return;
        // Cleared first, so later notices do not queue the move again.
        pageWatch_ = nullptr;
        QMetaObject::invokeMethod(
            this,
            [this, turnsSudoOn, page] {
                if (!page || step_ != Step::terminal) return;
                window()->raise();
                window()->activateWindow();
                if (!turnsSudoOn || !services_.sudoCheck) {
                    continueFrom();
                    return;
                }
                // What is left is to see sudo reach Veyra once.
                for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->hide();
                QLayout* layout = page->layout();
                while (QLayoutItem* item = layout->takeAt(0)) delete item;
                layout->addWidget(services_.sudoCheck([this] { continueFrom(); }));
            },
            Qt::QueuedConnection);
    };
    return p.page;
}

QWidget* SetupView::tryPage() {
    PageParts p = makePage("👁", "", "");
    auto* title = p.page->findChild<QLabel*>("title");
    auto* text = Widgets::text("");
    text->setAlignment(Qt::AlignHCenter);
    text->setObjectName("text");
    p.content->addWidget(text);
    auto* tryButton = primary(p.buttons, "");
    auto* skip = secondary(p.buttons, "Skip");
    connect(tryButton, &QPushButton::clicked, this, [this] {
        // After a success the button continues; otherwise it locks and tries again.
        if (tryPhase_ == TryPhase::worked)
            continueFrom();
        else
            tryIt();
    });
    connect(skip, &QPushButton::clicked, this, [this] { continueFrom(); });
    auto redraw = [=, this] {
        switch (tryPhase_) {
            case TryPhase::ready:
            case TryPhase::locked:
                title->setText("Try It Now");
                text->setText("Your computer will lock. Look at the screen and blink, and you'll come back here.");
                tryButton->setText("Lock and Try");
                break;
            case TryPhase::worked:
                // One decimal: 2.34 seconds shows as 2.3.
                title->setText(QString::asprintf("Unlocked in %.1f Seconds", trySeconds_.value_or(0)));
                text->setText("Veyra saw you blink and entered your password.");
                tryButton->setText("Continue");
                break;
            case TryPhase::failed:
                title->setText("That Didn't Unlock");
                text->setText("Sit facing the camera with light on your face, and blink once it sees you.");
                tryButton->setText("Try Again");
                break;
            case TryPhase::lockFailed:
                title->setText("Couldn't Lock Your Computer");
                text->setText("Lock it yourself with your desktop's lock shortcut, then look at the screen and blink.");
                tryButton->setText("Try Again");
                break;
        }
        // Skip stays until the try has worked.
        skip->setVisible(tryPhase_ != TryPhase::worked);
    };
    redraw();
    // setTryPhase calls this with "tryPhase"; that is how the poll and the lock failure redraw the
    // page.
    pageWatch_ = [redraw](std::string_view field) {
        if (field == "tryPhase") redraw();
    };
    return p.page;
}

void SetupView::setTryPhase(TryPhase phase) {
    tryPhase_ = phase;
    // Goes through pageWatch_, so only the try page redraws; on other pages only the phase
    // changes.
    if (pageWatch_) pageWatch_("tryPhase");
}

void SetupView::tryIt() {
    // Cleared before locking, so an earlier timing cannot mark this try as worked.
    trySeconds_.reset();
    trySawLock_ = false;
    setTryPhase(TryPhase::locked);
    // A missing lockScreen service counts as a failed lock.
    if (!services_.lockScreen || !services_.lockScreen()) {
        log("setup: could not lock the screen to try it");
        setTryPhase(TryPhase::lockFailed);
        return;
    }
    // The poll decides the outcome once the screen has been seen locked and then unlocked.
    tryPoll_.start();
}

QWidget* SetupView::donePage() {
    const bool alternate = state_.setupAlternate();
    PageParts p = makePage("✅", alternate ? QString::fromStdString(state_.newLookName()) + " Saved" : "Veyra Is Ready",
                           "Whenever your computer is locked, look at the screen and blink.");
    p.content->addWidget(featureRow("🔒", "To lock", "Press your desktop's lock shortcut, such as Super-L."));
    p.content->addWidget(featureRow("🕶", "With sunglasses", "Enter your password. Veyra must see you blink."));
    connect(primary(p.buttons, "Done"), &QPushButton::clicked, this, [this] { continueFrom(); });
    return p.page;
}
