#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

// A sheet that shows one command to run in a terminal with sudo, and closes
// itself (or moves on) once the refreshed status says it ran: "Cancel",
// "Open Terminal" and "Copy Command", which reads "Copied" once pressed.
class CommandSheet : public QDialog {
public:
    CommandSheet(const QString& title, const QString& text, const std::string& command, QWidget* parent);

    QPushButton* copyButton() const { return copy_; }
    const std::string& command() const { return command_; }

    // Puts plain text on the clipboard in place of what was there.
    static void copy(const std::string& text);
    // Opens the desktop's terminal.
    static void openTerminal();

protected:
    QVBoxLayout* body_;

private:
    std::string command_;
    QPushButton* copy_;
};
