#pragma once

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/Clock.h"
#include "app/face/BlinkDetector.h"
#include "app/face/FaceSample.h"
#include "app/face/Verifier.h"
#include "app/store/Faces.h"

// One running face check: the decision taken on each analysed frame, and
// the counts its verdict line reports. It lives on the camera's queue for
// the length of one check and needs no lock.
class FaceCheck {
public:
    struct Callbacks {
        std::function<bool()> cancel;
        std::function<void(Verifier::Event)> event;
        std::function<void(std::optional<float> match, float openness)> report;
        // Every embedding seen, with the time it was computed.
        std::function<void(const Embedding&, double at)> sawView;
        std::function<void(const std::string&)> log;
    };

    // What the verdict line reports.
    struct Tally {
        int frames = 0;
        int faceFrames = 0;
        int otherFaceFrames = 0;
        int screenSignFrames = 0;
        std::map<std::string, int> missReasons;
        float brightnessLow = std::numeric_limits<float>::infinity();
        float brightnessHigh = 0;
        float bestMatch = 0;
        float opennessLow = std::numeric_limits<float>::infinity();
        float opennessHigh = 0;
        float outlineUpTo = 0;
        float glareUpTo = 0;
    };

    FaceCheck(const Faces& faces, const Clock& clock, Callbacks callbacks);

    Verifier::Step step(const std::optional<FaceSample>& sample, const std::string& lastMiss, float lastBrightness);

    const Tally& tally() const { return tally_; }
    // The embedding of the latest recognised frame.
    const std::optional<Embedding>& matched() const { return matched_; }

    // The lines a check writes when it ends, in order.
    static std::vector<std::string> verdict(const Tally& tally, bool passed, double seconds);

private:
    void raise(Verifier::Event event);
    void loseRecognition();
    void resetBlink() { blink_ = BlinkDetector(); }

    std::vector<Embedding> gallery_;
    std::optional<std::vector<Embedding>> learned_;
    const Clock& clock_;
    Callbacks callbacks_;

    Tally tally_;
    BlinkDetector blink_;
    std::optional<FaceSample> previous_;
    std::optional<double> runStart_;
    float runBest_ = 0;
    int runCount_ = 0;
    bool someoneElseSaid_ = false;
    bool recognized_ = false;
    double lastRecognizedAt_ = Clock::distantPast;
    double lastBlinkAt_ = Clock::distantPast;
    double lastOtherFaceAt_ = Clock::distantPast;
    double lastScreenSignAt_ = Clock::distantPast;
    std::optional<Embedding> matched_;
};
