/*
 * Implements a dialog that runs one face check on the global queue and shows its phase. run()
 * hands the check three callbacks: the preview, the recognition events, and a cancel test that
 * reads the shared closed_ flag. The callbacks, and the final verdict, are posted to the main
 * queue and take effect only while alive_ can still be locked, so reports that arrive after the
 * sheet is gone change nothing. running_ keeps a second run from starting while one is still in
 * progress.
 */
#include "app/ui/TestSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/Dispatch.h"
#include "app/ui/ScanRing.h"
#include "app/ui/Widgets.h"

TestSheet::TestSheet(Check check, QWidget* parent) : QDialog(parent), check_(std::move(check)) {
    setObjectName("testSheet");
    setWindowTitle("Check That It Works");
    auto* layout = new QVBoxLayout(this);
    ring_ = new ScanRing;
    layout->addWidget(ring_, 0, Qt::AlignHCenter);
    title_ = Widgets::title("");
    title_->setAlignment(Qt::AlignHCenter);
    text_ = Widgets::text("");
    text_->setAlignment(Qt::AlignHCenter);
    text_->setObjectName("text");
    layout->addWidget(title_);
    layout->addWidget(text_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    again_ = new QPushButton("Try Again");
    auto* done = new QPushButton("Done");
    done->setDefault(true);
    buttons->addWidget(again_);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(again_, &QPushButton::clicked, this, [this] { run(); });
    setMinimumWidth(420);
    showPhase(Phase::looking);
    // The first run is queued, not called, so it starts only after the constructor has returned
    // and the dialog is fully built.
    QMetaObject::invokeMethod(
        this, [this] { run(); }, Qt::QueuedConnection);
}

TestSheet::~TestSheet() {
    // A check still running ends at its next frame.
    *closed_ = true;
    // Resetting the only strong pointer makes every pending alive.lock() fail, so queued UI work
    // is dropped instead of touching a destroyed sheet.
    alive_.reset();
}

void TestSheet::run() {
    // An empty check means there is no verifier, so nothing runs; running_ ignores a second "Try
    // Again" press while a check is still in progress.
    if (!check_ || running_) return;
    running_ = true;
    showPhase(Phase::looking);
    std::weak_ptr<TestSheet*> alive = alive_;
    // Wraps each UI update so it runs on the main queue and only if the sheet still exists.
    auto onMain = [alive](std::function<void(TestSheet&)> work) {
        Dispatch::main([alive, work] {
            if (const auto self = alive.lock()) work(**self);
        });
    };
    auto closed = closed_;
    // The check function and the closed_ flag are copied into the task, so the background work
    // never reads members of the sheet itself.
    Dispatch::global([check = check_, onMain, closed] {
        const bool passed = check(
            [onMain](std::shared_ptr<const CameraSession> session) {
                onMain([session](TestSheet& sheet) { sheet.ring_->setSession(session); });
            },
            [onMain](Verifier::Event event) {
                // Only recognized and lost change the display; a lost face returns the text to
                // "Look at the Camera", and any other event is ignored.
                if (event == Verifier::Event::recognized)
                    onMain([](TestSheet& sheet) { sheet.showPhase(Phase::recognized); });
                else if (event == Verifier::Event::lost)
                    onMain([](TestSheet& sheet) { sheet.showPhase(Phase::looking); });
            },
            [closed] { return closed->load(); });
        // The verdict clears running_ and detaches the camera from the ring in the same main-queue
        // step that shows the result.
        onMain([passed](TestSheet& sheet) {
            sheet.running_ = false;
            sheet.ring_->setSession(nullptr);
            sheet.showPhase(passed ? Phase::passed : Phase::failed);
        });
    });
}

void TestSheet::showPhase(Phase phase) {
    phase_ = phase;
    switch (phase) {
        case Phase::looking:
            title_->setText("Look at the Camera");
            text_->setText("Veyra is looking for your face.");
            break;
        case Phase::recognized:
            title_->setText("Now Blink");
            text_->setText("Veyra knows your face.");
            break;
        case Phase::passed:
            title_->setText("It Works");
            text_->setText("This is what happens on the lock screen.");
            break;
        case Phase::failed:
            title_->setText("Not Recognized");
            text_->setText("Sit closer to the camera, with light on your face, or set up your face again.");
            break;
    }
    // The ring shows completion only on a pass, and "Try Again" appears only after a failure.
    ring_->setDone(phase == Phase::passed);
    again_->setVisible(phase == Phase::failed);
}
