#pragma once

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/Dispatch.h"
#include "tests/lockscreen/TestDisplay.h"

// The interface's tests run the real widgets on an X display of their own,
// so that the clipboard, the tray and the windows are the ones a person
// meets. One display and one application per test program.
namespace UiTest {

struct Desktop {
    std::unique_ptr<TestDisplay> display;
    QApplication* app = nullptr;
};

// Starts Xvfb and the application on it, once; the application is null when
// the display could not start.
inline Desktop& desktop() {
    static Desktop desktop = [] {
        Desktop made;
        made.display = std::make_unique<TestDisplay>();
        if (made.display->name().empty()) return made;
        setenv("DISPLAY", made.display->name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: the tray is the X one, and no portal stands in
        // for the browser.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        made.app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        Dispatch::setMainWaker([] {
            QMetaObject::invokeMethod(
                qApp, [] { Dispatch::drainMain(); }, Qt::QueuedConnection);
        });
        return made;
    }();
    return desktop;
}

#define REQUIRE_DESKTOP()                                                                  \
    do {                                                                                   \
        REQUIRE_PROGRAM("/usr/bin/Xvfb");                                                  \
        if (!UiTest::desktop().app) FAIL() << "Xvfb did not start a display for the test"; \
    } while (0)

// Runs a program to its end while the application keeps answering the X
// server (the clipboard's owner must, for a reader to get anything).
inline std::string output(const QString& program, const QStringList& arguments, int timeoutMs = 10000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) return "<did not start>";
    (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return "<timed out>";
    }
    return process.readAllStandardOutput().toStdString();
}

// A picture of a widget in the build folder, for people to look at.
inline void screenshot(QWidget& widget, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(VEYRA_UI_SCREENSHOTS);
    std::filesystem::create_directories(folder);
    widget.grab().save(QString::fromStdString((folder / (name + ".png")).string()));
}

}  // namespace UiTest
