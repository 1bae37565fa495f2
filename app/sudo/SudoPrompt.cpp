#include "app/sudo/SudoPrompt.h"

#include <utility>

#include "app/core/Dispatch.h"

namespace SudoPrompt {
namespace {

// Main queue only, like everything the prompt draws.
struct Current {
    IndicatorModel model{IndicatorState::scanning};
    PanelMaker make;
    Timer timer = [](std::chrono::milliseconds delay, std::function<void()> work) {
        Dispatch::afterOnMain(delay, std::move(work));
    };
    std::unique_ptr<Panel> panel;
    bool showing = false;
    // Counts shows, so that the delayed close of one prompt never closes the
    // next one, which a second `sudo` right after the first would open.
    unsigned long generation = 0;
};

Current& current() {
    static Current* const state = new Current;
    return *state;
}

}  // namespace

void usePanels(PanelMaker make) {
    Dispatch::main([make = std::move(make)]() mutable { current().make = std::move(make); });
}

void useTimer(Timer timer) {
    Dispatch::main([timer = std::move(timer)]() mutable { current().timer = std::move(timer); });
}

IndicatorModel& model() { return current().model; }

bool isShowing() { return current().showing; }

void show(std::string reason, std::string recognizedTitle, std::string successTitle) {
    Dispatch::main([texts = Texts{std::move(reason), std::move(recognizedTitle), std::move(successTitle)}] {
        Current& c = current();
        ++c.generation;
        c.model.setState(IndicatorState::scanning);
        // The old panel goes before the new one comes, so two never overlap.
        c.panel.reset();
        if (c.make) c.panel = c.make(texts, c.model);
        c.showing = true;
    });
}

void recognized() {
    Dispatch::main([] { current().model.setState(IndicatorState::recognized); });
}

void hide(bool success) {
    Dispatch::main([success] {
        Current& c = current();
        c.model.setState(success ? IndicatorState::success : IndicatorState::failed);
        const unsigned long shown = c.generation;
        c.timer(success ? successDelay : failureDelay, [shown] {
            Current& later = current();
            if (later.generation != shown) return;
            later.panel.reset();
            later.showing = false;
        });
    });
}

std::string headline(IndicatorState state, const Texts& texts) {
    switch (state) {
        case IndicatorState::scanning:
            return "Look at the camera";
        case IndicatorState::recognized:
            return texts.recognizedTitle;
        case IndicatorState::success:
            return texts.successTitle;
        case IndicatorState::failed:
            return "Not recognized";
    }
    return {};
}

}  // namespace SudoPrompt
