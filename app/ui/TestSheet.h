#pragma once

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "app/face/Verifier.h"

class QLabel;
class QPushButton;
class ScanRing;

// The settings' live test of the face check: the camera in the enrolment
// ring, "Look at the Camera", "Now Blink" once the face is known, and
// whether it passed within 12 s; "Try Again" after a failure.
class TestSheet : public QDialog {
public:
    enum class Phase { looking, recognized, passed, failed };
    static constexpr double seconds = 12.0;

    // One check: blocks, calls `preview` and `event` from the camera's
    // queue, true when it passed. Empty where there is no verifier.
    using Check =
        std::function<bool(const Verifier::Preview& preview, Verifier::EventHandler event, Verifier::Cancel cancel)>;

    TestSheet(Check check, QWidget* parent = nullptr);
    ~TestSheet() override;

    Phase phase() const { return phase_; }
    void run();

private:
    void showPhase(Phase phase);

    Check check_;
    Phase phase_ = Phase::looking;
    bool running_ = false;
    ScanRing* ring_;
    QLabel* title_;
    QLabel* text_;
    QPushButton* again_;
    std::shared_ptr<TestSheet*> alive_ = std::make_shared<TestSheet*>(this);
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
