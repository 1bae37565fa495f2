/*
 * The restart-unlock help page, with a fixed list of common fixes, a Run Diagnostics button and a
 * result area. runDiagnostics runs the diagnose callback on a background queue and hands the
 * problems back to the main thread. There they are logged, shown as rows with a fix button each,
 * and arming is retried. apply maps each Fix to a state change, a notification or a callback, and
 * two of them re-run diagnostics. The weak pointer from alive_ tells late background results
 * whether the view still exists.
 */
#include "app/ui/RestartHelpView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/AppState.h"
#include "app/core/Dispatch.h"
#include "app/core/NotificationCenter.h"
#include "app/store/Log.h"
#include "app/store/Password.h"
#include "app/store/Store.h"
#include "app/ui/Widgets.h"

using RestartDiagnostics::Fix;
using RestartDiagnostics::Problem;

namespace {

// Shown as plain bullets with no actions.
const char* const commonFixes[] = {
    "After an app update, open Settings and click Update… under After a Restart.",
    "If you changed your login password, enter the new one in Veyra.",
    "If the helper does not start, check that its units are enabled: systemctl is-enabled "
    "dev.veyra.restart.socket.",
    "Keep Open at login and Unlock the lock screen on in Settings.",
    "Lock your computer and unlock it with your face once. Veyra gets ready again after each unlock.",
};

}  // namespace

// openLoginItems shares its label with setUpHelper because apply handles both the same way. The
// return after the switch covers a value outside the enumeration.
QString RestartHelpView::fixTitle(Fix fix) {
    switch (fix) {
        case Fix::setUpHelper:
            return "Set Up the Helper…";
        case Fix::openLoginItems:
            return "Set Up the Helper…";
        case Fix::turnOnOpenAtLogin:
            return "Turn On Open at Login";
        case Fix::turnOnLockScreen:
            return "Turn On Lock Screen Unlock";
        case Fix::finishSetup:
            return "Finish Setup…";
        case Fix::enterPassword:
            return "Enter Password…";
        case Fix::lockNow:
            return "Lock Now";
        case Fix::openSettings:
            return "Open Settings";
        case Fix::reportBug:
            return "Report a Bug…";
    }
    return {};
}

RestartHelpView::RestartHelpView(AppState& state, Actions actions, QWidget* parent)
    : QWidget(parent), state_(state), actions_(std::move(actions)) {
    setObjectName("restartHelp");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 20, 32, 20);
    layout->setSpacing(10);
    layout->addWidget(Widgets::title("Unlock After a Restart"));
    // The heading and summary stay hidden until the first diagnostics run finishes.
    heading_ = Widgets::title("");
    heading_->setObjectName("heading");
    QFont smaller = heading_->font();
    // For example, a 20-point title font becomes 15 points.
    smaller.setPointSizeF(smaller.pointSizeF() * 0.75);
    heading_->setFont(smaller);
    heading_->hide();
    layout->addWidget(heading_);
    summary_ = Widgets::text("");
    summary_->setObjectName("summary");
    summary_->hide();
    layout->addWidget(summary_);
    rows_ = new QVBoxLayout;
    layout->addLayout(rows_);
    run_ = new QPushButton("Run Diagnostics");
    run_->setDefault(true);
    connect(run_, &QPushButton::clicked, this, [this] { runDiagnostics(); });
    layout->addWidget(run_, 0, Qt::AlignLeft);

    auto* common = new QLabel("Common fixes");
    QFont bold = common->font();
    bold.setBold(true);
    common->setFont(bold);
    layout->addWidget(common);
    for (const char* fix : commonFixes) layout->addWidget(Widgets::text(QString("• ") + fix));
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* done = new QPushButton("Done");
    // Done sets an empty page, which Pages::make turns into the settings page, since any kind
    // other than setup or restart help falls through to it.
    connect(done, &QPushButton::clicked, this, [this] { state_.setPage({}); });
    buttons->addWidget(done);
    layout->addLayout(buttons);
    setMinimumWidth(620);
}

// Resetting the shared pointer makes every weak copy's lock() fail, so results that arrive later
// are dropped.
RestartHelpView::~RestartHelpView() { alive_.reset(); }

void RestartHelpView::runDiagnostics() {
    // While a run is going, further calls return, so clicking a fix that re-runs diagnostics
    // during a run adds no second run.
    if (running_ || !actions_.diagnose) return;
    running_ = true;
    run_->setEnabled(false);
    std::weak_ptr<RestartHelpView*> alive = alive_;
    // The callback is copied so the background work never reads the view's members.
    auto diagnose = actions_.diagnose;
    Dispatch::global([alive, diagnose] {
        std::vector<Problem> problems = diagnose();
        Dispatch::main([alive, problems = std::move(problems)] {
            // Results are logged even when the view has closed in the meantime.
            log(RestartDiagnostics::logLine(problems));
            const auto self = alive.lock();
            if (!self) return;
            (*self)->running_ = false;
            (*self)->run_->setEnabled(true);
            (*self)->showProblems(problems);
            // Arming is retried after each finished run.
            if ((*self)->actions_.retryArming) (*self)->actions_.retryArming();
        });
    });
}

void RestartHelpView::showProblems(const std::vector<Problem>& problems) {
    // Each old row is hidden at once and freed later, and its layout item is deleted now.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    heading_->show();
    if (problems.empty()) {
        heading_->setText("No Problems Found");
        summary_->setText("Everything checks out, and Veyra is ready for the next restart.");
        summary_->show();
        return;
    }
    summary_->hide();
    // For example, 3 problems give "3 Problems Found".
    heading_->setText(problems.size() == 1 ? QString("1 Problem Found")
                                           : QString::number(problems.size()) + " Problems Found");
    for (const Problem& problem : problems) {
        auto* row = new QFrame;
        row->setFrameShape(QFrame::StyledPanel);
        row->setObjectName("problem");
        auto* line = new QHBoxLayout(row);
        auto* words = new QVBoxLayout;
        auto* title = new QLabel(QString::fromStdString(problem.title));
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setWordWrap(true);
        words->addWidget(title);
        words->addWidget(Widgets::text(QString::fromStdString(problem.detail)));
        line->addLayout(words, 1);
        auto* fix = new QPushButton(fixTitle(problem.fix));
        // The Fix value is copied into the button's callback; the problems vector does not outlive
        // this call.
        const Fix which = problem.fix;
        connect(fix, &QPushButton::clicked, this, [this, which] { apply(which); });
        line->addWidget(fix, 0, Qt::AlignVCenter);
        rows_->addWidget(row);
    }
    // The window grows to show every row whole.
    QMetaObject::invokeMethod(
        this, [this] { window()->adjustSize(); }, Qt::QueuedConnection);
}

void RestartHelpView::apply(Fix fix) {
    switch (fix) {
        case Fix::setUpHelper:
        case Fix::openLoginItems:
            // The helper's units are enabled by its setup, so both are fixed
            // by running it again.
            if (actions_.setUpHelper) actions_.setUpHelper();
            break;
        case Fix::turnOnOpenAtLogin:
            // These two change the state and then re-run diagnostics to show whether the problem
            // is gone.
            state_.setOpenAtLogin(true);
            runDiagnostics();
            break;
        case Fix::turnOnLockScreen:
            state_.setLockScreenEnabled(true);
            runDiagnostics();
            break;
        case Fix::finishSetup:
            NotificationCenter::shared().post(Notifications::veyraNeedsSetup);
            break;
        case Fix::enterPassword:
            (void)Store::defaults().setBoolean(Store::passwordRejectedKey, true);
            state_.refresh();
            break;
        case Fix::lockNow:
            if (actions_.lockNow) actions_.lockNow();
            break;
        case Fix::openSettings:
            // An empty page brings back the settings page, the same as Done.
            state_.setPage({});
            break;
        case Fix::reportBug:
            if (actions_.reportBug) actions_.reportBug();
            break;
    }
}
