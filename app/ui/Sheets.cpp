/*
 * Builds the dialogs that show a terminal command for switching the sudo or restart-unlock
 * integration on or off, and that react once the app state reports the change. Each kind has two
 * overloads: one asks the bundle for the command and logs and returns null when there is none, the
 * other wraps a given command in a CommandSheet. closeWhen ties a sheet to one state field and
 * runs a follow-up once a predicate holds. Turning sudo off, or either direction of restart
 * unlock, accepts the sheet; turning sudo on turns the sheet into a sudo check page instead.
 */
#include "app/ui/Sheets.h"

#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/AppState.h"
#include "app/restart/RestartUnlock.h"
#include "app/store/Log.h"
#include "app/sudo/SudoSetup.h"
#include "app/ui/CommandSheet.h"
#include "app/ui/SudoCheckView.h"

namespace {

constexpr const char* explanation =
    "Linux allows this change only from a terminal. Run this command there and enter your password. This window "
    "closes when it is done.";

// Watches one status of the state until `reached` says the command ran.
void closeWhen(AppState& state, CommandSheet* sheet, const char* field, std::function<bool()> reached,
               std::function<void()> then) {
    QPointer<CommandSheet> alive(sheet);
    // The QPointer makes the observer ignore changes after the sheet is gone, and the shared flag
    // lets `then` run at most once even if more matching changes arrive.
    auto done = std::make_shared<bool>(false);
    const int token = state.observe([alive, field, reached, then, done](std::string_view changed) {
        if (!alive || *done || changed != field || !reached()) return;
        *done = true;
        then();
    });
    // The state is captured by reference here and in the predicates, so it must outlive every
    // sheet built from it.
    QObject::connect(sheet, &QObject::destroyed, [&state, token] { state.forget(token); });
}

}  // namespace

QDialog* Sheets::sudo(AppState& state, bool enable, QWidget* parent) {
    const auto command = SudoSetup::command(enable);
    if (!command) {
        log("sudo setup: the bundle has no installation script");
        return nullptr;
    }
    return sudo(state, enable, *command, parent);
}

QDialog* Sheets::sudo(AppState& state, bool enable, const std::string& command, QWidget* parent) {
    auto* sheet = new CommandSheet(enable ? "Use Your Face for sudo" : "Stop Using Your Face for sudo", explanation,
                                   command, parent);
    sheet->setObjectName("sudoSheet");
    QPointer<CommandSheet> alive(sheet);
    closeWhen(
        state, sheet, "sudo",
        [&state, enable] {
            const IntegrationStatus s = state.sudo();
            // An outdated status never counts as reached, so with enable true only on passes, and
            // with enable false any status except on and outdated passes.
            return s != IntegrationStatus::outdated && (s == IntegrationStatus::on) == enable;
        },
        [alive, enable] {
            if (!alive) return;
            if (!enable) {
                alive->accept();
                return;
            }
            // The setup is done; what is left is one sudo to see it work.
            const QList<QWidget*> children = alive->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
            for (QWidget* child : children) child->hide();
            auto* check = new SudoCheckView("Done", "Skip", [alive] {
                if (alive) alive->accept();
            });
            QLayout* layout = alive->layout();
            // Deleting the layout items leaves their widgets alive as hidden children of the
            // sheet, so only the check view stays visible.
            while (QLayoutItem* item = layout->takeAt(0)) {
                if (QLayout* inner = item->layout())
                    while (QLayoutItem* innerItem = inner->takeAt(0)) delete innerItem;
                delete item;
            }
            layout->addWidget(check);
            alive->setWindowTitle("Try sudo Once");
        });
    return sheet;
}

QDialog* Sheets::restart(AppState& state, bool enable, QWidget* parent) {
    const auto command = RestartUnlock::command(enable);
    if (!command) {
        log("restart unlock: the bundle has no installation script");
        return nullptr;
    }
    return restart(state, enable, *command, parent);
}

QDialog* Sheets::restart(AppState& state, bool enable, const std::string& command, QWidget* parent) {
    auto* sheet = new CommandSheet(enable ? "Set Up Unlock After a Restart" : "Remove the Restart Helper", explanation,
                                   command, parent);
    sheet->setObjectName("restartSheet");
    QPointer<CommandSheet> alive(sheet);
    closeWhen(
        state, sheet, "restartUnlock",
        [&state, enable] {
            // Any status other than the one asked for, outdated included, leaves the sheet open.
            return enable ? state.restartUnlock() == IntegrationStatus::on
                          : state.restartUnlock() == IntegrationStatus::off;
        },
        [alive] {
            if (alive) alive->accept();
        });
    return sheet;
}
