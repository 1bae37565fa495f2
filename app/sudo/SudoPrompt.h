#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/lockscreen/IndicatorModel.h"

// The small floating prompt shown while a face check answers `sudo` or a
// password pop-up: an eye that follows the check and two lines of text. It
// never takes the keyboard focus. Every operation may be called from any
// thread; the work runs on the main queue.
namespace SudoPrompt {

struct Texts {
    std::string reason;  // e.g. "sudo in Terminal"
    std::string recognizedTitle;
    std::string successTitle;
};

// One panel on the screen, showing `model` with `texts`. Destroying it
// closes it.
class Panel {
public:
    virtual ~Panel() = default;
};
using PanelMaker = std::function<std::unique_ptr<Panel>(const Texts& texts, IndicatorModel& model)>;
// Runs `work` on the main queue once `delay` has passed.
using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

// How the panel is made: the interface installs its own at start-up. Until
// then (and in programs without a display) the prompt keeps only its state.
void usePanels(PanelMaker make);
// How closing is delayed; the main queue's timer unless a test says.
void useTimer(Timer timer);

// The prompt's state. Main queue only.
IndicatorModel& model();
// Whether a panel is up. Main queue only.
bool isShowing();

// Shows a panel in state scanning, replacing one already up.
void show(std::string reason, std::string recognizedTitle, std::string successTitle);
void recognized();
// Shows the verdict, then closes the panel after a moment, unless another
// show replaced it meanwhile.
void hide(bool success);

// The headline the panel shows in each state.
std::string headline(IndicatorState state, const Texts& texts);

inline constexpr std::chrono::milliseconds successDelay{700};
inline constexpr std::chrono::milliseconds failureDelay{1200};

}  // namespace SudoPrompt
