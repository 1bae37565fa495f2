#pragma once

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/lockscreen/TestDisplay.h"

// Xvfb on a free display for the whole program, and the application object
// on it through Qt's X11 platform. `display` stays empty where Xvfb did not
// start.
class XvfbDisplay : public ::testing::Environment {
public:
    static inline std::string display;

    explicit XvfbDisplay(std::string screen = "1280x800x24") : screen_(std::move(screen)) {}

    void SetUp() override {
        server_ = std::make_unique<TestDisplay>(screen_.c_str());
        if (server_->name().empty()) return;
        display = server_->name();
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "veyra-x11-tests";
        static char* args[] = {name, nullptr};
        app_ = new QApplication(argc, args);
    }
    void TearDown() override {
        delete app_;
        server_.reset();
    }

private:
    std::string screen_;
    std::unique_ptr<TestDisplay> server_;
    QApplication* app_ = nullptr;
};
