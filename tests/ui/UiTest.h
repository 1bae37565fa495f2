#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>
#include "app/core/Dispatch.h"

#include <cstring>

#include "tests/lockscreen/TestDisplay.h"
#include "tests/support/ProcessLaunch.h"

// The interface's tests run the real widgets on an X display of their own,
// so that the clipboard, the tray and the windows are the ones a person
// meets. One display and one application per test program.
namespace UiTest {

// An Xvfb display of a laptop's size.
class Display : public TestDisplay {
public:
    Display() : TestDisplay("1280x800x24") {}
};

struct Desktop {
    std::unique_ptr<Display> display;
    QApplication* app = nullptr;
};

// Starts Xvfb and the application on it, once; the application is null when
// the display could not start.
inline Desktop& desktop() {
    static Desktop desktop = [] {
        Desktop made;
        made.display = std::make_unique<Display>();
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

// A program the test needs: skipped without it, except under CI=true where
// the setup should have installed it.
#define REQUIRE_PROGRAM(path)                                                              \
    do {                                                                                   \
        if (::access(path, X_OK) != 0) {                                                   \
            const char* ci = std::getenv("CI");                                            \
            if (ci && std::strcmp(ci, "true") == 0) FAIL() << path << " is not installed"; \
            GTEST_SKIP() << path << " is not installed (scripts/setup installs it)";       \
        }                                                                                  \
    } while (0)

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
inline std::string screenshotFile(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(VEYRA_UI_SCREENSHOTS);
    std::filesystem::create_directories(folder);
    return (folder / (name + ".png")).string();
}
// What a person would miss on a picture of `widget`: a window larger than a
// 1280 × 800 screen, a text cut short or clipped, a button narrower than its
// title or reaching past the window's edge. At the default font size.
inline void expectFits(QWidget& widget, const std::string& name) {
    QWidget* top = widget.window();
    EXPECT_LE(top->frameGeometry().width(), 1280) << name;
    EXPECT_LE(top->frameGeometry().height(), 800) << name;
    // Sideways only: a page taller than its window scrolls.
    const auto inside = [&](QWidget* child) {
        const int left = child->mapTo(&widget, QPoint(0, 0)).x();
        return left >= 0 && left + child->width() <= widget.width();
    };
    for (QLabel* label : widget.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&widget) || label->text().isEmpty()) continue;
        const std::string text = label->text().toStdString();
        const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << name << ": \"" << text << "\" is cut at the bottom";
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->minimumSizeHint().width()) << name << ": \"" << text << "\" is cut";
        }
        EXPECT_TRUE(inside(label)) << name << ": \"" << text << "\" reaches past the edge";
    }
    for (QAbstractButton* button : widget.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&widget) || button->text().isEmpty()) continue;
        const std::string text = button->text().toStdString();
        // A button's size hint is its title's room plus its frame.
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << name << ": \"" << text << "\" is cut";
        EXPECT_GE(button->height(), button->minimumSizeHint().height()) << name << ": \"" << text << "\" is cut";
        EXPECT_TRUE(inside(button)) << name << ": \"" << text << "\" reaches past the edge";
    }
}

// Every picture is also checked to fit.
inline void screenshot(QWidget& widget, const std::string& name) {
    QApplication::processEvents();
    expectFits(widget, name);
    widget.grab().save(QString::fromStdString(screenshotFile(name)));
}

}  // namespace UiTest
