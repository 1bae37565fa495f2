#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/prompts/PromptDesktop.h"

class BusConnection;
typedef struct _GVariant GVariant;

// How far one read of the accessibility bus may go: the time of one call
// and of one walk, the depth below a window, the children read of one
// element and the elements read in all.
struct AtspiLimits {
    std::chrono::milliseconds call{300};
    std::chrono::milliseconds walk{1500};
    int depth = 24;
    int children = 128;
    int elements = 800;
};

// Other programs' windows as the accessibility bus (AT-SPI2) shows them,
// read over D-Bus. Every call has a short timeout and every walk a bound on
// its depth, its width, its element count and its time, so neither a
// program that hangs nor a tree of any size holds the caller for long. The
// program behind a process id is found through the bus's own record of its
// peer, not anything the program says about itself.
class AtspiTree {
public:
    using Limits = AtspiLimits;

    // The session bus named by the environment, or `sessionAddress`; the
    // accessibility bus it points to, or `a11yAddress` when given.
    explicit AtspiTree(std::optional<std::string> sessionAddress = std::nullopt,
                       std::optional<std::string> a11yAddress = std::nullopt, Limits limits = {});
    ~AtspiTree();
    AtspiTree(const AtspiTree&) = delete;
    AtspiTree& operator=(const AtspiTree&) = delete;

    // Whether the session has the accessibility bus switched on
    // (org.a11y.Status IsEnabled); false when nobody answers.
    bool enabled();

    std::optional<AccessibleElement> focusedElement(int pid);
    std::optional<std::vector<AccessibleElement>> focusedSiblings(int pid);
    std::optional<std::vector<std::string>> windowTexts(int pid, int maxDepth);

    // One element of the bus: its owner's bus name and its object path.
    struct Ref {
        std::string bus;
        std::string path;
        bool operator==(const Ref&) const = default;
    };

private:
    struct Walk;
    BusConnection* a11y();
    GVariant* call(const Ref& ref, const char* interface, const char* method, GVariant* parameters,
                   const char* replyType);
    std::optional<std::string> applicationBus(int pid);
    std::optional<int> busProcess(const std::string& name);
    std::optional<std::string> roleName(const Ref& ref);
    std::optional<std::vector<unsigned>> states(const Ref& ref);
    bool hasState(const std::vector<unsigned>& states, unsigned state) const;
    std::vector<Ref> children(const Ref& ref, Walk& walk);
    std::optional<Ref> parent(const Ref& ref);
    std::optional<std::string> text(const Ref& ref);
    std::optional<std::string> name(const Ref& ref);
    AccessibleElement element(const Ref& ref);
    // The focused element and the window around it.
    std::optional<std::pair<Ref, Ref>> findFocused(int pid);
    std::optional<Ref> searchFocused(const Ref& from, int depth, Walk& walk, bool passwordOnly);

    Limits limits_;
    std::optional<std::string> a11yAddress_;
    std::unique_ptr<BusConnection> session_;
    std::unique_ptr<BusConnection> bus_;
    std::mutex mutex_;
    // The element found last, asked first next time: typing asks before
    // every character, and a walk of the whole window each time would cost
    // more than the keys.
    std::optional<std::pair<Ref, Ref>> lastFocused_;
    int lastPid_ = 0;
    std::optional<std::string> lastBus_;
    int lastBusPid_ = 0;
};
