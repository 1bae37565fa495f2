#pragma once

// Turns per-frame eye openness into blinks. Each value is measured against
// the widest openness seen since the last reset, so no calibration per face
// or distance is needed; closing below 65 % and reopening at 80 % of that
// peak gives a hysteresis that noise alone does not cross.
struct BlinkDetector {
    enum class State { waiting, open, closed };

    State state = State::waiting;
    float peak = 0;

    // True exactly on the frame that completes a blink.
    bool update(float openness);
};
