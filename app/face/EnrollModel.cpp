/*
 * Runs one enrolment at a time, driven from the main queue. The access answer returns to the main
 * queue, and when access is granted and an enrolment exists, the enrolment runs on the global
 * pool. Its session, ticks and end come back as main-queue updates, and each update is followed by
 * changed(). Every cross-queue step holds self_ weakly, so it is dropped once the model is gone.
 */
#include "app/face/EnrollModel.h"

#include "app/core/Dispatch.h"

EnrollModel::EnrollModel(FindEnroll findEnroll, RequestAccess requestAccess, Keep keep)
    : findEnroll_(std::move(findEnroll)), requestAccess_(std::move(requestAccess)), keep_(std::move(keep)) {}

void EnrollModel::changed() {
    for (const auto& observer : observers_) observer();
}

void EnrollModel::start() {
    if (busy_) return;
    busy_ = true;
    awaitingAccess_ = true;
    // Each start gets its own number, which the access answer carries back and accessAnswered
    // checks.
    const unsigned attempt = ++attempt_;
    std::weak_ptr<EnrollModel*> weak = self_;
    requestAccess_([weak, attempt](bool granted) {
        Dispatch::main([weak, attempt, granted] {
            if (const auto self = weak.lock()) (*self)->accessAnswered(attempt, granted);
        });
    });
}

void EnrollModel::accessAnswered(unsigned attempt, bool granted) {
    // A repeated answer for the same attempt finds awaitingAccess_ already cleared and is dropped.
    if (attempt != attempt_ || !awaitingAccess_) return;
    awaitingAccess_ = false;
    const Enroll enroll = granted && findEnroll_ ? findEnroll_() : Enroll{};
    if (!enroll) {
        phase_ = Phase::denied;
        busy_ = false;
        changed();
        return;
    }
    phase_ = Phase::scanning;
    ticks_.clear();
    changed();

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
    Dispatch::global([onMain, enroll, keep = keep_] {
        const auto views = enroll(
            [onMain](std::shared_ptr<const CameraSession> session) {
                onMain([session](EnrollModel& m) { m.session_ = session; });
            },
            [onMain](const std::set<int>& ticks) { onMain([ticks](EnrollModel& m) { m.ticks_ = ticks; }); });
        if (views) {
            // keep runs on the main queue before the phase turns done, so observers see done only
            // after the views are stored.
            onMain([keep, views](EnrollModel& m) {
                if (keep) keep(*views);
                m.phase_ = Phase::done;
                m.busy_ = false;
            });
        } else {
            onMain([](EnrollModel& m) {
                m.phase_ = Phase::failed;
                m.busy_ = false;
            });
        }
    });
}
