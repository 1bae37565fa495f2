/*
 * Shows the updater's state as a form that is torn down and rebuilt on every status change: the
 * installed version, one row that fits the current status, the failure message if there is one,
 * and the automatic-check box. Rebuilds are queued onto the event loop and skipped once the
 * section is gone, so a button whose click changed the status is never deleted while its own
 * handler is still running.
 */
#include "app/update/UpdateSection.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "app/update/Updater.h"

namespace {

// A small busy indicator with its text beside it.
QWidget* busy(const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 turns the progress bar into an indeterminate busy animation.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 10);
    layout->addWidget(spinner);
    layout->addWidget(new QLabel(text));
    layout->addStretch();
    return row;
}

}  // namespace

UpdateSection::UpdateSection(Updater& updater, QWidget* parent)
    : QWidget(parent), updater_(updater), form_(new QFormLayout(this)) {
    // The updater outlives every window; a section that is gone ignores it.
    // Rebuilt later, not inside the change: the change may come from one of
    // the section's own buttons, which the rebuild replaces.
    QPointer<UpdateSection> self(this);
    updater_.observe([self] {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self) self->rebuild();
            },
            Qt::QueuedConnection);
    });
    rebuild();
}

void UpdateSection::rebuild() {
    while (form_->rowCount() > 0) form_->removeRow(0);
    form_->addRow("Installed version", new QLabel(QString::fromStdString(updater_.currentVersion())));

    const Updater::Status& status = updater_.status();
    // Passes true to check(), so a failed check the person asked for shows its error instead of
    // falling back to idle.
    const auto checkButton = [this](const char* title) {
        auto* button = new QPushButton(title);
        connect(button, &QPushButton::clicked, this, [this] { updater_.check(true); });
        return button;
    };
    if (const auto* offer = std::get_if<Updater::Available>(&status)) {
        auto* button = new QPushButton("Update Now");
        button->setDefault(true);
        // The offer is copied into the handler, so the button installs the update it was built
        // for.
        connect(button, &QPushButton::clicked, this, [this, update = offer->update] { updater_.install(update); });
        form_->addRow("New version available", button);
    } else if (const auto* downloading = std::get_if<Updater::Downloading>(&status)) {
        auto* bar = new QProgressBar;
        // A range of 0 to 1000 gives per-mille resolution: a fraction of 0.437 shows as 437.
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(downloading->fraction * 1000.0));
        bar->setTextVisible(false);
        form_->addRow("Updates", bar);
    } else if (std::holds_alternative<Updater::Checking>(status)) {
        form_->addRow("Updates", busy("Checking…"));
    } else if (std::holds_alternative<Updater::Installing>(status)) {
        form_->addRow("Updates", busy("Installing…"));
    } else if (std::holds_alternative<Updater::UpToDate>(status)) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QLabel("✓ Up to date"));
        layout->addWidget(checkButton("Check Again"));
        layout->addStretch();
        form_->addRow("Updates", row);
    } else {
        form_->addRow("Updates", checkButton("Check for Updates"));
    }

    // A failure adds its message below the "Check for Updates" row.
    if (const auto* failed = std::get_if<Updater::Failed>(&status)) {
        auto* message = new QLabel(QString::fromStdString(failed->message));
        message->setWordWrap(true);
        form_->addRow(message);
    }

    auto* automatic = new QCheckBox("Check for updates automatically");
    automatic->setChecked(updater_.checkAutomatically());
    // The box reads its state from the updater on each rebuild, and toggling it writes through
    // setCheckAutomatically.
    connect(automatic, &QCheckBox::toggled, this, [this](bool on) { updater_.setCheckAutomatically(on); });
    form_->addRow(automatic);
}
