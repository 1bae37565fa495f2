#include "app/restart/RestartArming.h"

#include <algorithm>

#include "app/store/Log.h"

namespace {

using Weak = std::weak_ptr<RestartArming*>;

// Runs `work` on the arming object on the main queue, if it still exists.
template <typename Work>
std::function<void()> onMain(Weak weak, Work work) {
    return [weak, work] {
        Dispatch::main([weak, work] {
            if (const auto self = weak.lock()) work(**self);
        });
    };
}

}  // namespace

RestartArming::RestartArming(Environment environment) : env_(std::move(environment)) {
    if (!env_.afterOnMain)
        env_.afterOnMain = [](std::chrono::milliseconds delay, std::function<void()> work) {
            Dispatch::afterOnMain(delay, std::move(work));
        };
    if (!env_.log) env_.log = [](const std::string& line) { log(line); };
    lastStatus_ = env_.status();
}

RestartArming::~RestartArming() {
    self_.reset();
    env_.events.reset();
}

void RestartArming::observe(std::function<void(bool)> changed) { observers_.push_back(std::move(changed)); }

void RestartArming::setArmed(bool armed) {
    if (armed_ == armed) return;
    armed_ = armed;
    for (const auto& observer : observers_) observer(armed);
}

void RestartArming::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    Weak weak = self_;
    env_.afterOnMain(delay, [weak, work = std::move(work)] {
        if (weak.lock()) work();
    });
}

void RestartArming::start() {
    if (started_) return;
    started_ = true;
    const Weak weak = self_;
    if (env_.events) {
        SessionEvents::Handlers handlers;
        handlers.lockChanged = onMain(weak, [](RestartArming& self) { self.check(); });
        handlers.activeChanged = onMain(weak, [](RestartArming& self) { self.check(); });
        handlers.prepareForSleep = [weak](bool sleeping) {
            onMain(weak, [sleeping](RestartArming& self) {
                // Going to sleep disarms (unless the machine is powering
                // off); waking decides afresh.
                if (sleeping)
                    self.set(false);
                else
                    self.check();
            })();
        };
        handlers.prepareForShutdown = [weak](bool poweringOff) {
            onMain(weak, [poweringOff](RestartArming& self) {
                // The session ends on the way to a restart: the arming must
                // outlive it. Called off, the session decides again.
                self.poweringOff_ = poweringOff;
                if (!poweringOff) self.check();
            })();
        };
        env_.events->watch(std::move(handlers));
    }
    schedule(checkInterval, [this] { tick(); });
    check();
}

void RestartArming::tick() {
    check();
    schedule(checkInterval, [this] { tick(); });
}

void RestartArming::check() {
    const RestartUnlock::Status status = env_.status();
    if (status != lastStatus_) {
        // Installed, removed, or this build replaced: whatever was sent
        // went to another installation.
        lastStatus_ = status;
        sent_.reset();
        setArmed(false);
    }

    // The login step can be put back behind the helper's back (a display
    // manager update, a hand edit). One reading may catch the login module
    // restoring it mid-login, so only two in a row send the arm again.
    if (armed_ && sent_ == true && !env_.loginStepArmed()) {
        if (!stockStepSeen_) {
            stockStepSeen_ = true;
        } else {
            stockStepSeen_ = false;
            sent_.reset();
            setArmed(false);
        }
    } else {
        stockStepSeen_ = false;
    }

    const bool want = status == RestartUnlock::Status::on && env_.unlockedOnConsole() && !env_.faceCheckPending() &&
                      env_.openAtLogin() && env_.lockScreenEnabled();
    set(want);
}

void RestartArming::set(bool enable) {
    if (!enable && poweringOff_) return;
    if (sent_ == enable) return;
    if (env_.status() == RestartUnlock::Status::off) return;
    sent_ = enable;
    const long request = ++requestID_;
    const Weak weak = self_;
    queue_.async([this, weak, request, enable] {
        const bool ok = env_.sendRequest(enable);
        Dispatch::main([weak, request, enable, ok] {
            if (const auto self = weak.lock()) (*self)->answered(request, enable, ok);
        });
        const std::string line =
            std::string("restart unlock: ") + (enable ? "armed" : "disarmed") + (ok ? "" : " FAILED");
        if (line != lastLog_) {
            lastLog_ = line;
            env_.log(line);
        }
    });
}

void RestartArming::answered(long request, bool enable, bool ok) {
    answeredID_ = request;
    // An answer overtaken by a newer request says nothing about now.
    if (request != requestID_) return;
    setArmed(enable && ok);
    if (ok) {
        failures_ = 0;
        return;
    }
    const auto delay = backOff[static_cast<std::size_t>(std::min(failures_, static_cast<int>(backOff.size()) - 1))];
    ++failures_;
    schedule(delay, [this, request] {
        if (requestID_ == request) sent_.reset();
    });
}

void RestartArming::retryNow() {
    failures_ = 0;
    sent_.reset();
    check();
}
