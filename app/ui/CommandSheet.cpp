/*
 * Builds a window-modal dialog with a title, explanatory text and one shown command, plus an empty
 * body layout between the command and the buttons that subclasses can fill. The buttons only
 * reject the dialog, start a terminal or put the command on the clipboard; the dialog itself never
 * runs the command.
 */
#include "app/ui/CommandSheet.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Widgets.h"

CommandSheet::CommandSheet(const QString& title, const QString& text, const std::string& command, QWidget* parent)
    : QDialog(parent), body_(new QVBoxLayout), command_(command) {
    setWindowTitle(title);
    // Window-modal blocks input to the parent window only, not to the rest of the application.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Widgets::title(title));
    layout->addWidget(Widgets::text(text));
    layout->addWidget(Widgets::command(QString::fromStdString(command)));
    layout->addLayout(body_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel");
    auto* terminal = new QPushButton("Open Terminal");
    copy_ = new QPushButton("Copy Command");
    // As the default button, Enter copies the command.
    copy_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(terminal);
    buttons->addWidget(copy_);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(terminal, &QPushButton::clicked, this, [] { openTerminal(); });
    connect(copy_, &QPushButton::clicked, this, [this] {
        // The label stays "Copied" for as long as the dialog lives; nothing in this class sets it
        // back.
        copy(command_);
        copy_->setText("Copied");
    });
    setMinimumWidth(520);
}

void CommandSheet::copy(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Emptied first, so no other format from the earlier contents stays beside the new plain text.
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

void CommandSheet::openTerminal() {
    // Debian's alternatives name the desktop's chosen terminal.
    QProcess::startDetached("x-terminal-emulator", {});
}
