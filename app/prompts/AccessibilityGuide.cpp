/*
 * Turns what the desktop reports into the one step the user should take, and keeps the guide's
 * view in line with it. show opens the view and starts the patience clock. Each update reads fresh
 * facts through stepFor and closes the view once the step is trusted, or once nothing has been
 * explainable for longer than patience. textsFor gives the words the panel shows for each step.
 */
#include "app/prompts/AccessibilityGuide.h"

std::optional<AccessibilityGuide::Step> AccessibilityGuide::stepFor(const AccessibilityFacts& facts) {
    // In the order a user can act on them: nothing below Wayland helps until
    // the session is an X11 one.
    if (facts.wayland) return Step::needX11;
    if (!facts.keysInjectable) return Step::noKeys;
    if (!facts.busInstalled) return Step::installBus;
    // A bus that did not answer gives no step, so update waits instead of guessing.
    if (!facts.busEnabled) return std::nullopt;
    return *facts.busEnabled ? Step::trusted : Step::turnOnBus;
}

AccessibilityGuide::Texts AccessibilityGuide::textsFor(Step step) {
    switch (step) {
        case Step::turnOnBus:
            return {"Accessibility is off? Turn it on.", "Then Veyra can fill in password prompts.",
                    "Turn On Accessibility", "Switches on the desktop's accessibility bus"};
        case Step::installBus:
            return {"No accessibility bus? Install it.", "In a terminal: sudo apt install at-spi2-core", "", ""};
        case Step::needX11:
            return {"Veyra needs an X11 session for now.", "Log out and choose an X11 session to log in.", "", ""};
        case Step::noKeys:
            return {"This display takes no typed keys.", "Veyra needs X11 with its XTest extension.", "", ""};
        case Step::trusted:
            break;
    }
    // Trusted closes the guide, so it never needs words.
    return {};
}

AccessibilityGuide::AccessibilityGuide(AccessibilitySystem& system, const Clock& clock)
    : system_(system), clock_(clock) {}

void AccessibilityGuide::show() {
    // Resetting first means a repeated show starts again from a closed, step-less view.
    hide();
    started_ = clock_.now();
    sawStep_ = false;
    view_.open = true;
}

void AccessibilityGuide::hide() { view_ = View{}; }

AccessibilityGuide::View AccessibilityGuide::update() {
    if (!view_.open) return view_;
    const std::optional<Step> step = stepFor(system_.facts());
    if (step == Step::trusted) {
        hide();
        return view_;
    }
    if (!step) {
        // What the guide explained is gone (the bus stopped answering), or
        // nothing ever turned up to explain.
        if (sawStep_ || clock_.now() - started_ > patience)
            hide();
        else
            view_.step.reset();
        return view_;
    }
    // Remembering a shown step makes a later empty answer close the guide at once. Without a shown
    // step, a guide started at 0 closes at the first empty look after 10 s, for example at 10.1.
    sawStep_ = true;
    view_.step = step;
    return view_;
}

bool AccessibilityGuide::turnOn() { return system_.turnOnBus(); }
