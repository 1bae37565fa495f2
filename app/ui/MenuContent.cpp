/*
 * The tray menu, rebuilt from scratch from the state, the updater and the optional restart arming.
 * Each source's observer calls rebuild, which collapses a burst of changes into one queued build
 * and holds it back while the menu is open until it hides. build clears every row and adds them in
 * a fixed order. Most rows post a notification, the lock-screen toggle writes the state directly,
 * and Quit ends the application.
 */
#include "app/ui/MenuContent.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWidgetAction>
#include <variant>

#include "app/core/AppState.h"
#include "app/core/NotificationCenter.h"
#include "app/restart/RestartArming.h"
#include "app/update/Updater.h"

namespace {

// A menu row of coloured text; choosing it runs `chosen` and closes the menu.
class TextRow : public QLabel {
public:
    // The menu is held by QPointer, so a release after the menu is gone only runs chosen.
    TextRow(const QString& html, std::function<void()> chosen, QMenu* menu)
        : QLabel(html), chosen_(std::move(chosen)), menu_(menu) {
        setTextFormat(Qt::RichText);
        setContentsMargins(22, 4, 22, 4);
    }

protected:
    // Any mouse button's release chooses the row, after the label's own handling. An empty chosen,
    // as on the "Working" row, just closes the menu.
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (chosen_) chosen_();
        if (menu_) menu_->close();
    }

private:
    std::function<void()> chosen_;
    QPointer<QMenu> menu_;
};

void post(const char* name) { NotificationCenter::shared().post(name); }

}  // namespace

MenuContent::MenuContent(AppState& state, Updater& updater, RestartArming* arming, QWidget* parent)
    : QMenu(parent), state_(state), updater_(updater), arming_(arming) {
    // The QPointer makes callbacks that fire after the menu is destroyed do nothing.
    QPointer<MenuContent> self(this);
    stateToken_ = state_.observe([self](std::string_view) {
        if (self) self->rebuild();
    });
    // Only the state's registration is undone in the destructor; the updater's and the arming's
    // rely on the QPointer check alone.
    updater_.observe([self] {
        if (self) self->rebuild();
    });
    if (arming_)
        arming_->observe([self](bool) {
            if (self) self->rebuild();
        });
    // Built once directly, so the menu has rows before the first change.
    build();
}

MenuContent::~MenuContent() { state_.forget(stateToken_); }

void MenuContent::rebuild() {
    // Changes often come from one of the menu's own rows, while its action
    // is still being triggered: the rows are replaced once that is over. An
    // open menu keeps its rows until it closes.
    if (pending_) return;
    // While a build is queued, further calls return at once, so three changes in a row produce one
    // build.
    pending_ = true;
    QPointer<MenuContent> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self) return;
            // An open menu waits for aboutToHide through a single-shot connection, then goes
            // through rebuild again, which queues a fresh build after it closes.
            if (self->isVisible()) {
                connect(
                    self, &QMenu::aboutToHide, self,
                    [self] {
                        if (!self) return;
                        // pending_ must be cleared before calling rebuild, or its own guard would
                        // return at once.
                        self->pending_ = false;
                        self->rebuild();
                    },
                    Qt::SingleShotConnection);
                return;
            }
            self->pending_ = false;
            self->build();
        },
        Qt::QueuedConnection);
}

void MenuContent::build() {
    // Removes every row, so build always starts from an empty menu.
    clear();
    QAction* status = addAction(QString::fromStdString(state_.statusText()));
    status->setEnabled(false);

    // The row appears unless the restart integration is off. It reads Working only when an arming
    // object exists and reports armed.
    if (state_.restartUnlock() != IntegrationStatus::off) {
        const bool armed = arming_ && arming_->armed();
        const QString html = armed ? "Unlock after restart: <span style=\"color:#1a8f3c\">Working</span>"
                                   : "Unlock after restart: <span style=\"color:#c62828\">Not working</span>";
        auto* row = new QWidgetAction(this);
        row->setDefaultWidget(new TextRow(
            html, armed ? std::function<void()>{} : [] { post(Notifications::veyraShowRestartHelp); }, this));
        row->setObjectName("restartRow");
        addAction(row);
    }
    addSeparator();

    // The update row appears only while the updater's status holds the Available alternative.
    if (const auto* offer = std::get_if<Updater::Available>(&updater_.status())) {
        addAction(QString::fromStdString("Update to Version " + offer->update.version + "…"),
                  [] { post(Notifications::veyraShowSettings); });
        addSeparator();
    }
    if (!state_.isReady()) addAction("Finish Setup…", [] { post(Notifications::veyraNeedsSetup); });

    QAction* lockScreen = addAction("Unlock Lock Screen");
    lockScreen->setCheckable(true);
    // Checked before the toggled connection exists, so setting the initial value does not write
    // back into the state.
    lockScreen->setChecked(state_.lockScreenEnabled());
    AppState* state = &state_;
    // Writing the state triggers the state observer, whose rebuild is queued until the action's
    // handling is over.
    connect(lockScreen, &QAction::toggled, this, [state](bool on) { state->setLockScreenEnabled(on); });

    QAction* settings = addAction("Veyra Settings…", [] { post(Notifications::veyraShowSettings); });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addSeparator();
    QAction* quit = addAction("Quit Veyra", [] { QApplication::quit(); });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}
