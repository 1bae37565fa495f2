#include "app/face/EnrollModel.h"

#include "app/core/Dispatch.h"

EnrollModel::EnrollModel(Enroll enroll, RequestAccess requestAccess, Keep keep)
    : enroll_(std::move(enroll)), requestAccess_(std::move(requestAccess)), keep_(std::move(keep)) {}

void EnrollModel::changed() {
    for (const auto& observer : observers_) observer();
}

void EnrollModel::start() {
    std::weak_ptr<EnrollModel*> weak = self_;
    // Runs `update` on the main queue while the model still exists.
    const auto onMain = [weak](std::function<void(EnrollModel&)> update) {
        Dispatch::main([weak, update = std::move(update)] {
            if (const auto self = weak.lock()) {
                update(**self);
                (*self)->changed();
            }
        });
    };
    requestAccess_([onMain, enroll = enroll_, keep = keep_](bool granted) {
        if (!granted || !enroll) {
            onMain([](EnrollModel& m) { m.phase_ = Phase::denied; });
            return;
        }
        onMain([](EnrollModel& m) {
            m.phase_ = Phase::scanning;
            m.ticks_.clear();
        });
        Dispatch::global([onMain, enroll, keep] {
            const auto views = enroll(
                [onMain](std::shared_ptr<const CameraSession> session) {
                    onMain([session](EnrollModel& m) { m.session_ = session; });
                },
                [onMain](const std::set<int>& ticks) { onMain([ticks](EnrollModel& m) { m.ticks_ = ticks; }); });
            if (views) {
                onMain([keep, views](EnrollModel& m) {
                    if (keep) keep(*views);
                    m.phase_ = Phase::done;
                });
            } else {
                onMain([](EnrollModel& m) { m.phase_ = Phase::failed; });
            }
        });
    });
}
