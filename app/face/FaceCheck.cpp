/*
 * Decides, one analysed frame at a time, whether the owner has been recognised and has blinked,
 * while keeping the Tally that the verdict reports. Losing the face, a second face, screen signs
 * beyond the tolerance or a jump to a different face all clear blink state and recognition. Done
 * comes only when a blink falls near the latest recognised frame and no other face or screen sign
 * was seen recently. A separate run since the last reset drives a single someone-else notice.
 */
#include "app/face/FaceCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A face held inside a screen outline or showing glare on glass is refused,
// but only from the third such frame: a single reflection off glasses or a
// door frame behind the head should not hold a check back.
constexpr int screenSignsTolerated = 2;
// Outline is the share of the face inside a screen-like rectangle; glare is the share of the face
// grid taken by one near-white patch.
constexpr float outlineSign = 0.6f;
constexpr float glareSign = 0.03f;
// A blink counts with a recognised frame within this many seconds of it,
// and only when no second face and no screen sign was seen for the hold time.
constexpr double blinkWindow = 0.7;
constexpr double holdAfterSign = 1.5;

std::string format(const char* pattern, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

}  // namespace

FaceCheck::FaceCheck(const Faces& faces, const Clock& clock, Callbacks callbacks)
    : gallery_(Verifier::checkGallery(faces)),
      learned_(faces.learned),
      clock_(clock),
      callbacks_(std::move(callbacks)) {}

void FaceCheck::raise(Verifier::Event event) {
    if (callbacks_.event) callbacks_.event(event);
}

// Clearing the times as well as the flag means a later pass needs both a fresh recognition and a
// fresh blink.
void FaceCheck::loseRecognition() {
    if (recognized_) raise(Verifier::Event::lost);
    lastRecognizedAt_ = Clock::distantPast;
    lastBlinkAt_ = Clock::distantPast;
    recognized_ = false;
}

Verifier::Step FaceCheck::step(const std::optional<FaceSample>& sample, const std::string& lastMiss,
                               float lastBrightness) {
    const double now = clock_.now();
    if (++tally_.frames == 1) raise(Verifier::Event::firstFrame);
    if (tally_.frames % 10 == 0 && callbacks_.cancel && callbacks_.cancel()) return Verifier::Step::cancel;

    // A frame with no face clears blink state, the previous face used for comparison and the
    // someone-else run, and drops recognition.
    if (!sample) {
        ++tally_.missReasons[lastMiss];
        tally_.brightnessLow = std::min(tally_.brightnessLow, lastBrightness);
        tally_.brightnessHigh = std::max(tally_.brightnessHigh, lastBrightness);
        resetBlink();
        previous_.reset();
        runStart_.reset();
        loseRecognition();
        return Verifier::Step::next;
    }
    const FaceSample& s = *sample;

    if (++tally_.faceFrames == 1) raise(Verifier::Event::firstFace);

    // The log line is written only for the first such frame. lastOtherFaceAt_ then holds a pass
    // back for holdAfterSign seconds.
    if (s.otherFace) {
        if (tally_.otherFaceFrames == 0 && callbacks_.log) callbacks_.log("check: another face is in view, waiting");
        ++tally_.otherFaceFrames;
        lastOtherFaceAt_ = now;
        runStart_.reset();
        resetBlink();
        loseRecognition();
        return Verifier::Step::next;
    }

    tally_.outlineUpTo = std::max(tally_.outlineUpTo, s.outline.value_or(0.0f));
    tally_.glareUpTo = std::max(tally_.glareUpTo, s.glare);

    if ((s.outline && *s.outline >= outlineSign) || s.glare >= glareSign) {
        // screenSignFrames counts over the whole check and never goes down, so every sign frame
        // from the third on is refused. The log is written only at the third.
        if (++tally_.screenSignFrames > screenSignsTolerated) {
            if (tally_.screenSignFrames == screenSignsTolerated + 1 && callbacks_.log)
                callbacks_.log("check: the face looks like it is on a screen, waiting");
            lastScreenSignAt_ = now;
            resetBlink();
            loseRecognition();
            return Verifier::Step::next;
        }
    }

    // A jump to a different face clears everything tied to the old one, but this frame is still
    // judged below.
    if (previous_ && Verifier::isDifferentFace(s, *previous_)) {
        runStart_.reset();
        resetBlink();
        loseRecognition();
    }
    previous_ = s;

    std::optional<float> match;
    if (s.embedding) {
        match = Verifier::frameMatch(*s.embedding, gallery_, learned_);
        if (callbacks_.sawView) callbacks_.sawView(*s.embedding, now);
    }

    if (!runStart_) {
        runStart_ = now;
        runBest_ = 0;
        runCount_ = 0;
    }
    if (match) {
        runBest_ = std::max(runBest_, *match);
        ++runCount_;
    }
    // Said at most once per check. It needs at least someoneElseFrames matched frames in the
    // current run, none of them reaching someoneElseBelow, over at least someoneElseSeconds.
    if (!someoneElseSaid_ && runCount_ >= Verifier::someoneElseFrames && runBest_ < Verifier::someoneElseBelow &&
        now - *runStart_ >= Verifier::someoneElseSeconds) {
        someoneElseSaid_ = true;
        if (callbacks_.log) callbacks_.log(format("check: someone else is in view (best match %.2f)", runBest_));
        raise(Verifier::Event::someoneElse);
    }

    if (match) {
        tally_.bestMatch = std::max(tally_.bestMatch, *match);
        if (*match >= Verifier::recognizedAt) {
            lastRecognizedAt_ = now;
            matched_ = s.embedding;
            if (!recognized_) {
                recognized_ = true;
                raise(Verifier::Event::recognized);
            }
        }
    }

    tally_.opennessLow = std::min(tally_.opennessLow, s.eyeOpenness);
    tally_.opennessHigh = std::max(tally_.opennessHigh, s.eyeOpenness);
    if (callbacks_.report) callbacks_.report(match, s.eyeOpenness);
    // Blink state is updated on every face frame, recognised or not, so a blink just before
    // recognition still counts.
    if (blink_.update(s.eyeOpenness)) lastBlinkAt_ = now;

    if (!recognized_) return Verifier::Step::next;
    // A blink at 10.2 s and a last recognition at 10.5 s are 0.3 s apart, inside 0.7. At 10.5 s
    // this passes only if the last other face and the last screen sign were both before 9.0 s.
    if (std::abs(lastBlinkAt_ - lastRecognizedAt_) < blinkWindow && now - lastOtherFaceAt_ > holdAfterSign &&
        now - lastScreenSignAt_ > holdAfterSign) {
        raise(Verifier::Event::blinked);
        return Verifier::Step::done;
    }
    return Verifier::Step::next;
}

std::vector<std::string> FaceCheck::verdict(const Tally& t, bool passed, double seconds) {
    if (passed) {
        std::vector<std::string> lines;
        if (t.otherFaceFrames > 0)
            lines.push_back("check passed after another face was in view in " + std::to_string(t.otherFaceFrames) +
                            " of " + std::to_string(t.frames) + " frames");
        lines.push_back(format("check passed: screen signs in %d frames, outline up to %.2f, glare up to %.3f",
                               t.screenSignFrames, t.outlineUpTo, t.glareUpTo));
        return lines;
    }
    // The floor keeps the fps figure finite for a zero-length check. Openness low is shown as 0
    // when no face frame moved it off infinity.
    seconds = std::max(seconds, 0.1);
    const double opennessLow = t.faceFrames == 0 ? 0.0 : t.opennessLow;
    std::string line = format(
        "check failed: %d frames in %.1f s (%.0f fps), face in %d, best match %.2f, eye openness %.3f to %.3f, "
        "screen signs in %d frames, outline up to %.2f, glare up to %.3f",
        t.frames, seconds, t.frames / seconds, t.faceFrames, t.bestMatch, opennessLow, t.opennessHigh,
        t.screenSignFrames, t.outlineUpTo, t.glareUpTo);
    if (!t.missReasons.empty()) {
        std::vector<std::pair<std::string, int>> reasons(t.missReasons.begin(), t.missReasons.end());
        // Most frequent reasons come first; equal counts keep the map's alphabetical order because
        // the sort is stable.
        std::stable_sort(reasons.begin(), reasons.end(),
                         [](const auto& l, const auto& r) { return l.second > r.second; });
        std::string joined;
        for (const auto& [reason, count] : reasons) {
            if (!joined.empty()) joined += ", ";
            joined += reason + " " + std::to_string(count);
        }
        // The brightness range is shown only here because only miss frames update it.
        line += ", no face because: " + joined + format(", brightness %.0f to %.0f", t.brightnessLow, t.brightnessHigh);
    }
    return {line};
}
