#include "app/sudo/SudoCheck.h"

#include <utility>

#include "app/core/Dispatch.h"
#include "app/store/Log.h"
#include "app/sudo/SudoSetup.h"

namespace {

// How the reader shows a message that sudo itself wrote (through Linux-PAM,
// which names a module it could not use): the program name and its process
// id in brackets. Together with the module's path it sets such lines apart
// from anything else the reader prints.
constexpr std::string_view sudoMessageMark = "sudo[";
constexpr auto requestDelay = std::chrono::milliseconds(3000);

}  // namespace

SudoCheck::SudoCheck(Hooks hooks) : hooks_(std::move(hooks)), alive_(std::make_shared<SudoCheck*>(this)) {
    if (!hooks_.clock) hooks_.clock = &systemClock();
    if (!hooks_.afterOnMain) hooks_.afterOnMain = Dispatch::afterOnMain;
    if (!hooks_.onMain) hooks_.onMain = Dispatch::main;
    if (!hooks_.log) hooks_.log = ::log;
    if (!hooks_.openSystemLog) hooks_.openSystemLog = systemLogStream;
}

SudoCheck::~SudoCheck() { stop(); }

void SudoCheck::start() {
    if (stream_) return;
    setResult(Waiting{});

    if (observer_) observer_();
    observer_ = nullptr;
    if (hooks_.observeSudoReached) {
        std::weak_ptr<SudoCheck*> weak = alive_;
        observer_ = hooks_.observeSudoReached([weak] {
            if (auto self = weak.lock()) (*self)->reached();
        });
    }

    stream_ = hooks_.openSystemLog();
    if (!stream_) return;
    std::weak_ptr<SudoCheck*> weak = alive_;
    // The reader's thread only looks at the text; the state changes on the
    // main queue. The reader is joined before the hooks go, in stop().
    auto onMain = hooks_.onMain;
    const std::optional<VeyraError> error =
        stream_->start(std::string(SudoSetup::module), [weak, onMain](std::string_view chunk) {
            if (chunk.find(sudoMessageMark) == std::string_view::npos ||
                chunk.find(SudoSetup::module) == std::string_view::npos)
                return;
            onMain([weak] {
                if (auto self = weak.lock()) (*self)->sudoLoaded();
            });
        });
    if (error) {
        hooks_.log("sudo check: cannot read the system log: " + error->description());
        stream_.reset();
    }
}

void SudoCheck::stop() {
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    if (observer_) {
        observer_();
        observer_ = nullptr;
    }
}

void SudoCheck::reached() {
    reachedAt_ = hooks_.clock->now();
    setResult(Works{});
}

void SudoCheck::sudoLoaded() {
    if (std::holds_alternative<Works>(result_)) return;
    std::string app = "your terminal app";
    if (hooks_.frontApplication) {
        const std::optional<FrontApplication> front = hooks_.frontApplication();
        if (front && !front->isVeyra && !front->name.empty()) app = front->name;
    }
    const double loadedAt = hooks_.clock->now();
    std::weak_ptr<SudoCheck*> weak = alive_;
    hooks_.afterOnMain(requestDelay, [weak, loadedAt, app] {
        auto self = weak.lock();
        if (!self) return;
        SudoCheck& check = **self;
        // A request since the log line means sudo did reach Veyra.
        if (check.reachedAt_ >= loadedAt || std::holds_alternative<Works>(check.result_)) return;
        check.hooks_.log("sudo check: macOS did not let sudo use Veyra from " + app);
        check.setResult(Blocked{app});
    });
}

void SudoCheck::setResult(Result result) {
    const bool changed = result != result_;
    result_ = std::move(result);
    if (changed && hooks_.changed) hooks_.changed();
}

std::string SudoCheck::text(const Result& result) {
    if (const auto* blocked = std::get_if<Blocked>(&result)) {
        // On Linux the refusal is sudo failing to load the module: its own
        // log line names the module and no request follows.
        return "Linux did not let sudo use Veyra from " + blocked->app + ". Set up sudo again in Veyra's settings, " +
               "then quit " + blocked->app + ", open it again and run the command once more.";
    }
    if (std::holds_alternative<Works>(result))
        return "sudo asked Veyra for your face, so it works from this terminal app.";
    return "Run this command in the terminal app you use. Veyra should ask for your face.";
}
