// How long the pop-up filler takes from a passed face check to the last
// character in the field, on Xvfb with a real GTK password dialog read over
// the accessibility bus: the re-checks before typing and the typing itself.
// The 0.5 s the pop-up is given to settle comes before the check and is not
// part of it; the face check's own delay from the blink to its verdict is
// check_bench's.
//
//   prompt_fill_bench [RUNS] [PASSWORD]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/prompts/AdminPromptFiller.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "platform/linux/prompts/LinuxPromptDesktop.h"
#include "tests/prompts/DialogSession.h"
#include "tests/prompts/PassingFill.h"

namespace {

using Steady = std::chrono::steady_clock;

// The real desktop, with the test's dialog standing in for an agent.
class BenchDesktop : public LinuxPromptDesktop {
public:
    using LinuxPromptDesktop::LinuxPromptDesktop;
    int agent = 0;
    Steady::time_point lastKey{};
    std::optional<PopupKind> agentKind(int pid) override {
        return pid == agent ? std::optional(PopupKind::admin) : std::nullopt;
    }
    bool typeCharacter(const std::string& character, int pid) override {
        const bool typed = LinuxPromptDesktop::typeCharacter(character, pid);
        lastKey = Steady::now();
        return typed;
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace DialogSession;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string password = argc > 2 ? argv[2] : "correct-h0rse";

    char home[] = "/tmp/veyra-fill-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    Store::useHome(home);
    std::filesystem::create_directories(Store::logURL().parent_path());

    Session machine;
    session = &machine;
    if (!machine.start()) {
        std::fprintf(stderr, "prompt_fill_bench: Xvfb or the accessibility bus did not start\n");
        return 1;
    }
    auto desktop = std::make_shared<BenchDesktop>(machine.display.name(), machine.address);

    std::vector<double> millis;
    for (int run = 0; run < runs; ++run) {
        Dialog dialog({"Authenticate", "--user", "alice", "Authentication is needed", "Password:"});
        if (!dialog.ready()) {
            std::fprintf(stderr, "prompt_fill_bench: the dialog did not come up\n");
            return 1;
        }
        desktop->agent = dialog.pid();
        // Let the desktop see the dialog in front and its focused field.
        for (int i = 0; i < 100 && !desktop->focusedElement(dialog.pid()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        Steady::time_point verdict{};
        AdminPromptFiller::Environment env = passingFill(desktop, password, [&] { verdict = Steady::now(); });
        // The settle wait is the pop-up's, not the filler's work.
        env.sleep = [](double seconds) {
            if (seconds < AdminPromptFiller::settleSeconds)
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        auto filler = AdminPromptFiller::make(env);
        filler->activated();
        Dispatch::runMain([&] { return !filler->busy(); }, std::chrono::seconds(30));
        const auto typed = dialog.typed();
        if (typed != password) {
            std::fprintf(stderr, "prompt_fill_bench: the field holds \"%s\"\n", typed.value_or("?").c_str());
            return 1;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(desktop->lastKey - verdict).count());
        std::printf("run %d: %.1f ms from the verdict to the last of %zu characters\n", run + 1, millis.back(),
                    password.size());
    }
    std::sort(millis.begin(), millis.end());
    std::printf("median %.1f ms, worst %.1f ms\n", millis[millis.size() / 2], millis.back());
    logQueue().sync([] {});
    std::filesystem::remove_all(home);
    return 0;
}
