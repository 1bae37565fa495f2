/*
 * Builds the scrollable settings page once in the constructor and keeps every control in step with
 * AppState through sync. sync runs at construction, on each state notification and whenever a
 * presented sheet finishes. Checkbox clicks either go straight to AppState or, for the keyring,
 * sudo and restart toggles, open a confirming alert or a sheet from Actions; the resulting state
 * change comes back through sync. sheet_ tracks one sheet at a time, and present closes the old
 * one before showing the new one. The look tiles are torn down and rebuilt on each sync.
 */
#include "app/ui/SettingsView.h"

#include <QCheckBox>
#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/AppState.h"
#include "app/lockscreen/EyeGlyph.h"
#include "app/store/Faces.h"
#include "app/ui/Widgets.h"
#include "app/ui/WindowBackdrop.h"
#include "app/update/UpdateSection.h"
#include "app/update/Updater.h"

namespace {

// The box is added to the column before the caller fills it; callers give it a layout by passing
// it to a QVBoxLayout.
QGroupBox* section(const QString& title, QVBoxLayout* into) {
    auto* box = new QGroupBox(title);
    into->addWidget(box);
    return box;
}

// A row of a section: a label on the left, a control on the right.
QWidget* row(const QString& label, QWidget* control) {
    // The label takes the stretch, so the control keeps its natural width at the right.
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(label), 1);
    layout->addWidget(control);
    return widget;
}

// A note under a toggle with the button that acts on it.
QWidget* note(const QString& text, QPushButton* button) {
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    // The 24-pixel left margin indents the note under the checkbox above it.
    layout->setContentsMargins(24, 0, 0, 0);
    layout->addWidget(Widgets::caption(text), 1);
    layout->addWidget(button);
    return widget;
}

// One look: a symbol, its name, and a small delete mark when it can go.
QWidget* lookTile(const QString& symbol, const QString& name, std::function<void()> remove,
                  std::function<void()> open) {
    // A remove callback adds the delete mark and an open callback makes the symbol clickable. The
    // connections use the tile as their context, so they end when the tile is deleted.
    auto* tile = new QFrame;
    tile->setFrameShape(QFrame::StyledPanel);
    tile->setFixedWidth(112);
    auto* layout = new QVBoxLayout(tile);
    auto* top = new QHBoxLayout;
    top->addStretch();
    if (remove) {
        auto* mark = new QToolButton;
        mark->setText("×");
        mark->setAutoRaise(true);
        mark->setToolTip("Delete " + name);
        mark->setObjectName("delete");
        QObject::connect(mark, &QToolButton::clicked, tile, [remove] { remove(); });
        top->addWidget(mark);
    }
    layout->addLayout(top);
    auto* picture = new QToolButton;
    picture->setText(symbol);
    QFont big = picture->font();
    big.setPointSizeF(big.pointSizeF() * 2);
    picture->setFont(big);
    picture->setAutoRaise(true);
    if (open) QObject::connect(picture, &QToolButton::clicked, tile, [open] { open(); });
    layout->addWidget(picture, 0, Qt::AlignHCenter);
    auto* label = new QLabel(name);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    tile->setObjectName(name);
    return tile;
}

}  // namespace

SettingsView::SettingsView(AppState& state, Updater& updater, Actions actions, QWidget* parent)
    : QWidget(parent), state_(state), actions_(std::move(actions)) {
    setObjectName("settings");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new WindowBackdrop;
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);

    // Status.
    auto* statusRow = new QHBoxLayout;
    auto* eye = new EyeGlyph;
    eye->setAnimated(false);
    eye_ = eye;
    statusRow->addWidget(eye);
    auto* statusText = new QVBoxLayout;
    statusText->addWidget(Widgets::title("Veyra"));
    status_ = Widgets::text("");
    status_->setObjectName("status");
    statusText->addWidget(status_);
    statusRow->addLayout(statusText, 1);
    finishSetup_ = new QPushButton("Finish Setup…");
    // Opens the normal setup rather than a new look; sync hides this button once the state reports
    // ready.
    connect(finishSetup_, &QPushButton::clicked, this, [this] { openSetup(false); });
    statusRow->addWidget(finishSetup_);
    column->addLayout(statusRow);

    // Use Your Face To.
    auto* places = new QVBoxLayout(section("Use Your Face To", column));
    lockScreen_ = new QCheckBox("Unlock the lock screen");
    admin_ = new QCheckBox("Fill in admin password popups");
    keychain_ = new QCheckBox("Fill in keyring password popups");
    sudo_ = new QCheckBox("Use for sudo in a terminal");
    for (QCheckBox* box : {lockScreen_, admin_, keychain_, sudo_}) places->addWidget(box);
    auto* sudoUpdate = new QPushButton("Update…");
    sudoOutdated_ = note("sudo needs an update after the last app update", sudoUpdate);
    places->addWidget(sudoOutdated_);
    // Lock screen and admin write straight to AppState. Keyring, sudo and restart use clicked, and
    // their handlers call sync to put the box back to the stored state until an alert or sheet
    // confirms the change.
    connect(lockScreen_, &QCheckBox::toggled, this, [this](bool on) { state_.setLockScreenEnabled(on); });
    connect(admin_, &QCheckBox::toggled, this, [this](bool on) { state_.setAdminPromptEnabled(on); });
    connect(keychain_, &QCheckBox::clicked, this, [this](bool on) { setKeychainToggle(on); });
    connect(sudo_, &QCheckBox::clicked, this, [this](bool on) { setSudoToggle(on); });
    // Reruns the sudo sheet with enable true, offering the command again while the integration is
    // outdated.
    connect(sudoUpdate, &QPushButton::clicked, this, [this] { setSudoToggle(true); });

    // After a Restart.
    auto* restart = new QVBoxLayout(section("After a Restart", column));
    restart_ = new QCheckBox("Unlock automatically after a restart");
    restart->addWidget(restart_);
    auto* restartUpdate = new QPushButton("Update…");
    restartOutdated_ = note("The restart helper needs an update after the last app update", restartUpdate);
    restart->addWidget(restartOutdated_);
    connect(restart_, &QCheckBox::clicked, this, [this](bool on) { setRestartToggle(on); });
    connect(restartUpdate, &QPushButton::clicked, this, [this] { setRestartToggle(true); });

    // Your Face.
    auto* face = new QVBoxLayout(section("Your Face", column));
    faceButton_ = new QPushButton;
    connect(faceButton_, &QPushButton::clicked, this, [this] { openSetup(false); });
    face->addWidget(row("Face", faceButton_));
    test_ = new QPushButton("Test…");
    test_->setObjectName("test");
    connect(test_, &QPushButton::clicked, this, [this] {
        // The factory may return null; present ignores a null dialog.
        if (actions_.testSheet) present(actions_.testSheet(this));
    });
    // Without a way to run the live test here, the row stays out.
    if (actions_.testSheet) face->addWidget(row("Check that it works", test_));
    face->addWidget(new QLabel("Other looks"));
    face->addWidget(Widgets::caption("Up to " + QString::number(Faces::maxLooks) + ", for example with glasses."));
    auto* grid = new QWidget;
    // Filled by syncLooks, four tiles to a row.
    looks_ = new QGridLayout(grid);
    looks_->setContentsMargins(0, 0, 0, 0);
    looks_->setAlignment(Qt::AlignLeft);
    face->addWidget(grid);

    // Application.
    auto* application = new QGroupBox("Application");
    column->addWidget(application);
    auto* options = new QVBoxLayout(application);
    openAtLogin_ = new QCheckBox("Open at login");
    menuBarIcon_ = new QCheckBox("Show in the tray");
    options->addWidget(openAtLogin_);
    options->addWidget(menuBarIcon_);
    auto* quit = new QPushButton("Quit");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QPushButton::clicked, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    options->addWidget(row("Stop Veyra", quit));
    auto* bug = new QPushButton("Report a Bug…");
    connect(bug, &QPushButton::clicked, this, [this] {
        if (actions_.reportBug) actions_.reportBug();
    });
    options->addWidget(row("Something not working", bug));
    // Shown only while the tray icon is hidden, as sync decides.
    footer_ = Widgets::caption("To open Settings, start Veyra again from your applications menu or a terminal.");
    column->addWidget(footer_);
    connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) { state_.setOpenAtLogin(on); });
    // Writes to AppState only when the value differs from what it already holds.
    connect(menuBarIcon_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != state_.menuBarIconShown()) state_.setMenuBarIconShown(on);
    });

    // Software Update.
    auto* update = new QVBoxLayout(section("Software Update", column));
    update->addWidget(new UpdateSection(updater));
    column->addStretch();

    // The observer checks the QPointer, so a notification that arrives after the view is gone does
    // nothing.
    QPointer<SettingsView> self(this);
    stateToken_ = state_.observe([self](std::string_view) {
        if (self) self->sync();
    });
    // The first sync fills every control before the sizes below are measured, so the minimum width
    // accounts for the status text and the look tiles.
    sync();
    // Width is at least 560. The scroll area adds the scroll bar's width plus 4, so content 600
    // wide with a 15-pixel bar needs 619 and never scrolls sideways. Height is capped at 720.
    content->setMinimumWidth(std::max(560, content->minimumSizeHint().width()));
    scroll->setMinimumWidth(content->minimumWidth() + scroll->verticalScrollBar()->sizeHint().width() + 4);
    scroll->setMinimumHeight(std::min(content->sizeHint().height() + 8, 720));
}

// Dropping the token stops AppState from calling this view's observer.
SettingsView::~SettingsView() { state_.forget(stateToken_); }

void SettingsView::sync() {
    const bool ready = state_.isReady();
    // eye_ is stored as a QWidget, so it is cast back to the EyeGlyph the constructor made.
    static_cast<EyeGlyph*>(eye_)->setState(ready ? IndicatorState::success : IndicatorState::failed);
    status_->setText(QString::fromStdString(state_.statusText()));
    finishSetup_->setVisible(!ready);
    // A test opened before the face models are in would have nothing to run.
    test_->setEnabled(!state_.starting());
    test_->setToolTip(state_.starting() ? "Veyra is loading its face models." : QString());
    // Each box is set under a QSignalBlocker, so setting it does not fire the toggled handlers and
    // write the value straight back to AppState.
    const auto set = [](QCheckBox* box, bool on) {
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    };
    set(lockScreen_, state_.lockScreenEnabled());
    set(admin_, state_.adminPromptEnabled());
    set(keychain_, state_.keychainPromptEnabled());
    set(sudo_, state_.sudo() != IntegrationStatus::off);
    // On and outdated both show as checked; outdated also shows the note with its Update button.
    sudoOutdated_->setVisible(state_.sudo() == IntegrationStatus::outdated);
    set(restart_, state_.restartUnlock() != IntegrationStatus::off);
    restartOutdated_->setVisible(state_.restartUnlock() == IntegrationStatus::outdated);
    // An empty primary means no face is enrolled yet.
    faceButton_->setText(state_.faces().primary.empty() ? "Set Up…" : "Set Up Again…");
    set(openAtLogin_, state_.openAtLogin());
    set(menuBarIcon_, state_.menuBarIconShown());
    footer_->setVisible(!state_.menuBarIconShown());
    syncLooks();
}

void SettingsView::syncLooks() {
    // Each tile is hidden at once and deleted later, so an event a tile is still handling can
    // finish first.
    while (QLayoutItem* item = looks_->takeAt(0)) {
        if (QWidget* tile = item->widget()) {
            tile->hide();
            tile->deleteLater();
        }
        delete item;
    }
    // Absent looks count as none, which leaves only the New Look tile.
    const std::vector<Look> looks = state_.faces().looks.value_or(std::vector<Look>{});
    int index = 0;
    const auto place = [&](QWidget* tile) {
        // Four columns: the fifth tile, index 4, goes to row 1, column 0.
        looks_->addWidget(tile, index / 4, index % 4);
        ++index;
    };
    for (const Look& look : looks)
        place(lookTile("👤", QString::fromStdString(look.name), [this, look] { askToDelete(look); }, {}));
    // The New Look tile comes last, has no delete mark and opens the naming dialog.
    place(lookTile("+", "New Look", {}, [this] {
        auto* alert = new QDialog(this);
        alert->setWindowTitle("Name This Look");
        auto* layout = new QVBoxLayout(alert);
        layout->addWidget(Widgets::title("Name This Look"));
        auto* field = new QLineEdit;
        field->setPlaceholderText("For example, Glasses");
        field->setObjectName("lookName");
        layout->addWidget(field);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* cancel = new QPushButton("Cancel");
        auto* go = new QPushButton("Continue");
        go->setDefault(true);
        buttons->addWidget(cancel);
        buttons->addWidget(go);
        layout->addLayout(buttons);
        connect(cancel, &QPushButton::clicked, alert, &QDialog::reject);
        // The text is read first, so nameLook gets it once the dialog has closed.
        connect(go, &QPushButton::clicked, alert, [this, alert, field] {
            const QString typed = field->text();
            alert->accept();
            nameLook(typed);
        });
        present(alert);
    }));
}

// One sheet at a time: an open sheet is closed, and because every presented sheet is
// delete-on-close it goes away. sheet_ is a QPointer, so it reads null once the sheet is deleted.
QDialog* SettingsView::present(QDialog* dialog) {
    // A factory that offers nothing returns null, and the current sheet then stays.
    if (!dialog) return nullptr;
    if (sheet_) sheet_->close();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal blocks only the settings window, not the rest of the app.
    dialog->setWindowModality(Qt::WindowModal);
    sheet_ = dialog;
    // Whatever the sheet changed shows at once.
    QPointer<SettingsView> self(this);
    connect(dialog, &QDialog::finished, this, [self] {
        if (self) self->sync();
    });
    dialog->show();
    return dialog;
}

void SettingsView::openSetup(bool alternate) {
    // true sets up an extra look instead of the main face; SetupView reads this flag to choose its
    // steps.
    state_.setSetupAlternate(alternate);
    state_.setPage({AppState::Page::Kind::setup, true});
}

void SettingsView::nameLook(const QString& typed) {
    QString name = typed.trimmed();
    const std::size_t stored = state_.faces().looks ? state_.faces().looks->size() : 0;
    // A blank name falls back to a numbered one: with two looks stored, it becomes Look 3.
    if (name.isEmpty()) name = "Look " + QString::number(stored + 1);
    state_.setNewLookName(name.toStdString());
    openSetup(true);
}

void SettingsView::askToDelete(const Look& look) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QString::fromStdString("Delete " + look.name + "?"),
                                  "Veyra will stop knowing you with this look.", QMessageBox::NoButton, this);
    alert->setText(QString::fromStdString("Delete " + look.name + "?"));
    alert->setInformativeText("Veyra will stop knowing you with this look.");
    QPushButton* remove = alert->addButton("Delete", QMessageBox::DestructiveRole);
    alert->addButton("Cancel", QMessageBox::RejectRole);
    // Only the id is captured, so the deletion does not depend on the Look reference after this
    // returns.
    const Uuid id = look.id;
    connect(alert, &QMessageBox::buttonClicked, this, [this, remove, id](QAbstractButton* button) {
        // Any other button, or closing the box, keeps the look.
        if (button == remove) state_.deleteLook(id);
    });
    present(alert);
}

void SettingsView::setKeychainToggle(bool on) {
    // Turning off applies at once; turning on waits for the warning to be confirmed.
    if (!on) {
        state_.setKeychainPromptEnabled(false);
        return;
    }
    // The setting changes only once the person confirms the warning.
    sync();
    auto* alert = new QMessageBox(QMessageBox::Warning, "Fill in Keyring Popups?", "Fill in Keyring Popups?",
                                  QMessageBox::NoButton, this);
    alert->setInformativeText(
        "Keyring popups guard your saved passwords, keys and certificates. With this on, anyone Veyra takes for you "
        "can fill one in, and one click on Unlock gives that app what it asked for. Veyra only types the password. "
        "You still choose Unlock or Cancel. It cannot fill a popup about Veyra's own password.");
    QPushButton* turnOn = alert->addButton("Turn On", QMessageBox::AcceptRole);
    alert->addButton("Cancel", QMessageBox::RejectRole);
    connect(alert, &QMessageBox::buttonClicked, this, [this, turnOn](QAbstractButton* button) {
        // Only Turn On changes the state, and AppState's notification then ticks the box through
        // sync.
        if (button == turnOn) state_.setKeychainPromptEnabled(true);
    });
    present(alert);
}

void SettingsView::setSudoToggle(bool on) {
    // The box goes back to the stored state until AppState reports a change.
    sync();
    // Without a sheet factory, the click does nothing beyond that reset.
    if (actions_.sudoSheet) present(actions_.sudoSheet(on, this));
}

void SettingsView::setRestartToggle(bool on) {
    sync();
    // Same pattern as sudo: reset the box, then offer the restart sheet if one is given.
    if (actions_.restartSheet) present(actions_.restartSheet(on, this));
}
