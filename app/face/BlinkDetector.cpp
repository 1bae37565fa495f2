/*
 * Each update raises the peak before comparing, so a first positive reading meets 80 % of itself
 * and moves waiting to open. Only the step from closed back to open returns true.
 */
#include "app/face/BlinkDetector.h"

#include <algorithm>

bool BlinkDetector::update(float openness) {
    peak = std::max(peak, openness);
    switch (state) {
        case State::waiting:
            if (openness >= 0.8f * peak) state = State::open;
            return false;
        case State::open:
            if (openness < 0.65f * peak) state = State::closed;
            return false;
        case State::closed:
            if (openness >= 0.8f * peak) {
                state = State::open;
                return true;
            }
            return false;
    }
    return false;
}
