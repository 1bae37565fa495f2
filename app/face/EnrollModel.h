#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/face/FaceSample.h"
#include "app/face/Verifier.h"

class CameraSession;

// What the enrolment page shows: where it is, the live camera while it
// scans, and the ring ticks covered so far. Changes are made and announced
// on the main queue only, so the interface can bind to it directly.
class EnrollModel {
public:
    enum class Phase { ready, scanning, failed, denied, done };

    // Runs one enrolment (Verifier::enroll).
    using Enroll = std::function<std::optional<std::vector<Embedding>>(const Verifier::Preview&, Verifier::Ticks)>;
    // The enrolment of the verifier there is now, or empty while there is
    // none. Asked on the main queue each time access is granted: the
    // verifier is made in the background at launch, often after the page.
    using FindEnroll = std::function<Enroll()>;
    // Asks for camera access; the answer may come on any thread.
    using RequestAccess = std::function<void(std::function<void(bool granted)>)>;
    // Keeps the views (as the main enrolment or as a new look).
    using Keep = std::function<void(std::vector<Embedding>)>;

    EnrollModel(FindEnroll findEnroll, RequestAccess requestAccess, Keep keep);

    Phase phase() const { return phase_; }
    const std::shared_ptr<const CameraSession>& session() const { return session_; }
    const std::set<int>& ticks() const { return ticks_; }

    // Called on the main queue after every change.
    void observe(std::function<void()> changed) { observers_.push_back(std::move(changed)); }

    // Starts an enrolment from the main queue; the model moves through
    // scanning to done or failed, or to denied without camera access or
    // without a verifier. While one is being started or runs, another start
    // does nothing; after it ended, a start tries again.
    void start();

private:
    void accessAnswered(unsigned attempt, bool granted);
    void changed();

    FindEnroll findEnroll_;
    RequestAccess requestAccess_;
    Keep keep_;
    Phase phase_ = Phase::ready;
    std::shared_ptr<const CameraSession> session_;
    std::set<int> ticks_;
    std::vector<std::function<void()>> observers_;
    // From start until the enrolment ended.
    bool busy_ = false;
    // Which start an access answer belongs to, so a late or repeated
    // answer cannot start a second enrolment.
    unsigned attempt_ = 0;
    bool awaitingAccess_ = false;
    // Work posted to other queues holds this, so a model gone meanwhile is
    // simply not updated.
    std::shared_ptr<EnrollModel*> self_ = std::make_shared<EnrollModel*>(this);
};
