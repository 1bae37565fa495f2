#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class SudoCheck;

// Waits while the person runs sudo once, and says whether it reached Veyra:
// "Try sudo Once" with the command to copy, "Your Face Works for sudo", or
// the system keeping sudo from Veyra. `finish` is the way on ("Skip",
// "Done" or "Continue", named by the caller).
class SudoCheckView : public QWidget {
public:
    SudoCheckView(const QString& finishText, const QString& skipText, std::function<void()> finish,
                  QWidget* parent = nullptr);
    ~SudoCheckView() override;

    SudoCheck& check() { return *check_; }

private:
    void show();

    std::unique_ptr<SudoCheck> check_;
    QString finishText_;
    QString skipText_;
    std::function<void()> finish_;
    QLabel* title_;
    QLabel* text_;
    QLabel* command_;
    QLabel* extra_;
    QPushButton* primary_;
    QPushButton* secondary_;
    bool copied_ = false;
};
