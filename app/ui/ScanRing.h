#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <set>

class CameraSession;

// The live camera in a circle ringed by 40 segments; the segments already
// covered are lit, and once enrolment is done a check mark takes the
// camera's place.
class ScanRing : public QWidget {
public:
    static constexpr int segments = 40;

    explicit ScanRing(QWidget* parent = nullptr);

    void setSession(std::shared_ptr<const CameraSession> session);
    void setTicks(const std::set<int>& ticks);
    void setDone(bool done);
    const std::set<int>& ticks() const { return ticks_; }

    QSize sizeHint() const override { return {240, 240}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takeFrame();

    std::shared_ptr<const CameraSession> session_;
    std::set<int> ticks_;
    bool done_ = false;
    QImage frame_;
    QTimer timer_;
};
