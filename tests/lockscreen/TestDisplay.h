#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ProcessLaunch.h"

// An Xvfb display of the test's own, numbered by the server itself so that
// suites running at once never meet, ended with the test. `screen` is
// Xvfb's WxHxD.
class TestDisplay {
public:
    explicit TestDisplay(const char* screen = "640x480x24") {
        int numbers[2];
        if (::pipe2(numbers, O_CLOEXEC) != 0) return;
        TestProcess::Launch launch;
        launch.arguments = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
        launch.descriptor3 = numbers[1];
        launch.dieWithTest = true;
        server_ = TestProcess::launch(launch);
        ::close(numbers[1]);
        std::string number;
        pollfd ready{numbers[0], POLLIN, 0};
        char c = 0;
        while (::poll(&ready, 1, 10000) == 1 && ::read(numbers[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(numbers[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~TestDisplay() { stop(); }
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    // Empty when Xvfb did not start.
    const std::string& name() const { return name_; }
    // The server goes away under every client.
    void stop() { TestProcess::end(server_, SIGTERM); }

private:
    pid_t server_ = -1;
    std::string name_;
};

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
