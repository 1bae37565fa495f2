// The real application, started as its owner would start it, with a person's
// hands added: once the application object exists, a timer walks whatever
// page the "Veyra" window shows, clicks its buttons and types the login
// password, the way someone at the desktop would. Each page it meets leaves
// a screenshot, and each step a line on standard output for the test that
// started it. The application keeps running after the settings report
// ready, so that a face check from a terminal can ask it.
//
//   first-run-driver SCREENSHOTS PREFIX [--forget-password]
//
// The login password comes on standard input. With --forget-password the
// saved password is removed from the keyring before the application starts.

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "app/core/Application.h"
#include "app/core/Hardening.h"
#include "app/face/EnrollModel.h"
#include "app/store/Password.h"
#include "app/store/SecretStore.h"
#include "app/store/Store.h"
#include "app/ui/SetupView.h"

namespace {

std::string screenshots;
std::string prefix;
std::string password;
std::set<std::string> pictured;
bool started = false;
bool ringTimed = false;
bool busy = false;
bool finished = false;

void say(const std::string& line) { std::cout << line << std::endl; }

QWidget* veyraWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == "Veyra") return widget;
    return nullptr;
}

void picture(QWidget& window, const std::string& name) {
    if (!pictured.insert(name).second) return;
    // Past the page's fade-in, so the picture shows it as it rests; the
    // hands keep still meanwhile.
    busy = true;
    QTest::qWait(450);
    busy = false;
    window.grab().save(QString::fromStdString(screenshots + "/" + prefix + "-" + name + ".png"));
    say("page " + name);
}

QPushButton* button(QWidget& page, const QString& name) {
    for (auto* b : page.findChildren<QPushButton*>())
        if (b->isVisibleTo(&page) && b->isEnabled() && (b->text() == name || b->objectName() == name)) return b;
    return nullptr;
}

bool click(QWidget& page, const QString& name) {
    QPushButton* b = button(page, name);
    if (!b) return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

QPushButton* anyButton(QWidget& page, const QString& name) {
    for (auto* b : page.findChildren<QPushButton*>())
        if (b->isVisibleTo(&page) && b->objectName() == name) return b;
    return nullptr;
}

QString title(QWidget& page) {
    auto* label = page.findChild<QLabel*>("title");
    return label ? label->text() : QString();
}

// One look at the window and at most one action; called again and again
// until the settings say the face unlock is on.
void act() {
    QWidget* window = veyraWindow();
    if (!window || finished || busy) return;
    // By dynamic_cast: the page classes carry no meta-object of their own, so
    // findChild would take any widget for one.
    SetupView* setup = nullptr;
    for (QWidget* widget : window->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<SetupView*>(widget); view && view->isVisible()) setup = view;
    if (setup) {
        QWidget& page = *setup->page();
        const std::string step = SetupView::name(setup->step());
        switch (setup->step()) {
            case SetupView::Step::face:
                if (setup->enrollModel() && setup->enrollModel()->phase() == EnrollModel::Phase::done) {
                    picture(*window, "face-done");
                    click(page, "Continue");
                } else if (!started) {
                    // At once, as a person would: the face models may still
                    // be loading, and the page waits for them.
                    picture(*window, "face-ready");
                    if (click(page, "Start")) {
                        started = true;
                        say("enrolment started");
                        if (title(page) == "Getting Ready") picture(*window, "face-loading");
                    }
                } else if (title(page) == "Camera Access Needed" || title(page) == "Face Check Unavailable") {
                    static bool told = false;
                    if (!told) say("stuck on face: " + title(page).toStdString());
                    told = true;
                } else if (!ringTimed) {
                    ringTimed = true;
                    // The ring on its way round is what a person watches.
                    QTimer::singleShot(4000, [window] {
                        if (veyraWindow() == window) picture(*window, "face-ring");
                    });
                }
                return;
            case SetupView::Step::password: {
                picture(*window, step);
                auto* field = page.findChild<QLineEdit*>("password");
                auto* primary = anyButton(page, "primary");
                if (!field || !primary || primary->text() != "Continue" || !field->text().isEmpty()) return;
                QTest::keyClicks(field, QString::fromStdString(password));
                QTest::keyClick(field, Qt::Key_Return);
                say("password typed");
                return;
            }
            case SetupView::Step::places:
                picture(*window, step);
                // The lock screen alone: the other places want the terminal.
                for (const char* card : {"admin", "sudo", "restart"})
                    if (QPushButton* b = button(page, card); b && b->isChecked()) QTest::mouseClick(b, Qt::LeftButton);
                click(page, "Continue");
                return;
            case SetupView::Step::tryUnlock:
                picture(*window, step);
                click(page, "Skip");
                return;
            case SetupView::Step::done:
                picture(*window, step);
                click(page, "Done");
                return;
            default:
                picture(*window, step);
                // Whichever of these the page offers moves it on.
                for (const char* name : {"Allow Camera", "Continue", "Open Settings"})
                    if (click(page, name)) return;
                say("stuck on " + step + ": " + title(page).toStdString());
                return;
        }
    }
    if (QWidget* settings = window->findChild<QWidget*>("settings"); settings && settings->isVisible()) {
        auto* status = settings->findChild<QLabel*>("status");
        if (!status || status->text() != "On") return;
        picture(*window, "settings-ready");
        finished = true;
        say("settings ready: " + status->text().toStdString());
    }
}

void startHands() {
    auto* hands = new QTimer(qApp);
    QObject::connect(hands, &QTimer::timeout, [] { act(); });
    hands->start(300);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startHands)

int main(int argc, char** argv) {
    Hardening::protectProcess();
    if (argc < 3) {
        std::cerr << "usage: first-run-driver SCREENSHOTS PREFIX [--forget-password]\n";
        return 2;
    }
    screenshots = argv[1];
    prefix = argv[2];
    std::getline(std::cin, password);
    if (argc > 3 && std::string(argv[3]) == "--forget-password") {
        const std::int32_t status = platformSecretStore().remove(Store::passwordQuery());
        say("password removed: " + std::to_string(status));
    }
    char* application[] = {argv[0], nullptr};
    return runApplication(1, application);
}
