/*
 * Builds the panel that waits for the person to run sudo once and shows what a SudoCheck found.
 * The constructor connects the check's hooks to the shared notification center, the workspace's
 * frontmost application, the main-queue dispatcher and the log, and then starts the check. Each
 * change the check reports calls show(), which rereads result() and sets the title, text, command
 * box and both buttons. The primary button's action depends on the current result: copy the
 * command while waiting, restart the check when blocked, and finish otherwise.
 */
#include "app/ui/SudoCheckView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <variant>

#include "app/core/Bundle.h"
#include "app/core/Dispatch.h"
#include "app/core/NotificationCenter.h"
#include "app/store/Log.h"
#include "app/sudo/SudoCheck.h"
#include "app/sudo/Workspace.h"
#include "app/ui/CommandSheet.h"
#include "app/ui/Widgets.h"

namespace {
// The -k first discards sudo's cached credentials, so the following "sudo true" has to
// authenticate again instead of passing silently on an earlier password.
constexpr const char* tryCommand = "sudo -k; sudo true";
}

SudoCheckView::SudoCheckView(const QString& finishText, const QString& skipText, std::function<void()> finish,
                             QWidget* parent)
    : QWidget(parent), finishText_(finishText), skipText_(skipText), finish_(std::move(finish)) {
    setObjectName("sudoCheck");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    title_ = Widgets::title("");
    text_ = Widgets::text("");
    command_ = Widgets::command(tryCommand);
    extra_ = Widgets::text("sudo's own words are in the system log: journalctl -t sudo");
    layout->addWidget(title_);
    layout->addWidget(text_);
    layout->addWidget(command_);
    layout->addWidget(extra_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    secondary_ = new QPushButton;
    primary_ = new QPushButton;
    primary_->setDefault(true);
    buttons->addWidget(secondary_);
    buttons->addWidget(primary_);
    layout->addLayout(buttons);

    SudoCheck::Hooks hooks;
    // Subscribes `reached` to the sudo-reached notification and returns a closure that removes
    // that same token, so the check itself decides when to stop listening.
    hooks.observeSudoReached = [](std::function<void()> reached) -> std::function<void()> {
        const int token = NotificationCenter::shared().observe(Notifications::veyraSudoReached,
                                                               [reached](const std::any&) { reached(); });
        return [token] { NotificationCenter::shared().remove(token); };
    };
    std::shared_ptr<Workspace> front = platformWorkspace();
    // Compares the frontmost application's process ID with this process's own, so the check can
    // tell whether focus is on this application; gives nothing when the workspace reports no front
    // application.
    hooks.frontApplication = [front]() -> std::optional<SudoCheck::FrontApplication> {
        const auto app = front->frontmostApplication();
        if (!app) return std::nullopt;
        SudoCheck::FrontApplication answer;
        answer.name = app->name;
        answer.isVeyra = app->processId == static_cast<int>(QCoreApplication::applicationPid());
        return answer;
    };
    hooks.afterOnMain = [](std::chrono::milliseconds delay, std::function<void()> work) {
        Dispatch::afterOnMain(delay, std::move(work));
    };
    hooks.onMain = [](std::function<void()> work) { Dispatch::main(std::move(work)); };
    hooks.log = [](const std::string& line) { log(line); };
    // Every change the check reports redraws the whole panel from its current result, not just the
    // part that changed.
    hooks.changed = [this] { show(); };
    check_ = std::make_unique<SudoCheck>(std::move(hooks));

    connect(primary_, &QPushButton::clicked, this, [this] {
        const SudoCheck::Result& result = check_->result();
        // Waiting: the command goes to the clipboard and copied_ makes the button read "Copied"
        // until the state changes.
        if (std::holds_alternative<SudoCheck::Waiting>(result)) {
            CommandSheet::copy(tryCommand);
            copied_ = true;
            show();
        } else if (std::holds_alternative<SudoCheck::Blocked>(result)) {
            // Linux has no list to turn Veyra on in: once the module is set
            // up again, the check waits afresh for the next sudo.
            check_->stop();
            copied_ = false;
            check_->start();
        } else if (finish_) {
            finish_();
        }
    });
    // The secondary button means skip while waiting and finish when blocked; show() hides it once
    // sudo works.
    connect(secondary_, &QPushButton::clicked, this, [this] {
        if (finish_) finish_();
    });
    // The check is started before the first show(), so the first drawing already reflects the
    // check's initial result.
    check_->start();
    show();
}

// The check is stopped here, before check_ and the widgets are destroyed.
SudoCheckView::~SudoCheckView() { check_->stop(); }

void SudoCheckView::show() {
    const SudoCheck::Result& result = check_->result();
    text_->setText(QString::fromStdString(check_->text()));
    const bool waiting = std::holds_alternative<SudoCheck::Waiting>(result);
    const bool blocked = std::holds_alternative<SudoCheck::Blocked>(result);
    command_->setVisible(waiting);
    extra_->setVisible(blocked);
    // Once sudo works, the primary button already finishes, so a second way out would be
    // redundant.
    secondary_->setVisible(!std::holds_alternative<SudoCheck::Works>(result));
    if (waiting) {
        title_->setText("Try sudo Once");
        primary_->setText(copied_ ? "Copied" : "Copy Command");
        secondary_->setText(skipText_);
    } else if (blocked) {
        title_->setText("Linux Blocked Veyra in sudo");
        primary_->setText("Try Again");
        secondary_->setText(finishText_);
    } else {
        title_->setText("Your Face Works for sudo");
        primary_->setText(finishText_);
    }
}
