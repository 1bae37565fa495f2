// The pop-up filler's Linux desktop against real components: Xvfb, a
// private session bus with the accessibility bus on it, and a small GTK 3
// password dialog read over AT-SPI and typed into with XTest.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Dispatch.h"
#include "app/prompts/AdminPromptFiller.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "platform/linux/prompts/LinuxPromptDesktop.h"
#include "tests/lockscreen/TestDisplay.h"
#include "tests/prompts/DialogSession.h"
#include "tests/prompts/PassingFill.h"

namespace {

using namespace std::chrono_literals;

using namespace DialogSession;

// Polls `condition` while the desktop catches up with a change; the tree
// follows focus changes asynchronously.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class AtspiDesktop : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (::access(kPython, X_OK) != 0 || ::access(kBusLauncher, X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        session = new Session;
        if (!session->start()) {
            delete session;
            session = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }
    void SetUp() override {
        REQUIRE_PROGRAM(kPython);
        REQUIRE_PROGRAM(kBusLauncher);
        REQUIRE_PROGRAM("/usr/bin/Xvfb");
        ASSERT_NE(session, nullptr) << "Xvfb, the session bus or the accessibility bus did not start";
        desktop = std::make_unique<LinuxPromptDesktop>(session->display.name(), session->address);
    }

    std::unique_ptr<LinuxPromptDesktop> desktop;
};

TEST_F(AtspiDesktop, ReadsTheFocusedPasswordFieldItsNeighboursAndTexts) {
    Dialog dialog({"Authenticate", "--user", "alice", "Authentication is needed to run /usr/bin/id", "Password:"});
    ASSERT_TRUE(dialog.ready());
    EXPECT_TRUE(desktop->accessibilityTrusted());
    EXPECT_TRUE(eventually([&] { return desktop->frontmostProcess() == dialog.pid(); }));

    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    const std::optional<AccessibleElement> focused = desktop->focusedElement(dialog.pid());
    EXPECT_EQ(focused->role, "password text");
    EXPECT_EQ(focused->value.value_or(""), "");

    const std::optional<std::vector<AccessibleElement>> siblings = desktop->focusedSiblings(dialog.pid());
    ASSERT_TRUE(siblings);
    EXPECT_NE(std::find(siblings->begin(), siblings->end(), AccessibleElement{"text", "alice"}), siblings->end());

    const std::optional<std::vector<std::string>> texts = desktop->windowTexts(dialog.pid(), 12);
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts,
              (std::vector<std::string>{"Authenticate", "Authentication is needed to run /usr/bin/id", "Password:"}));

    // Another process, or one with no window on the bus, shows nothing.
    EXPECT_FALSE(desktop->focusedElement(::getpid()));
    EXPECT_FALSE(desktop->windowTexts(::getpid(), 12));
}

TEST_F(AtspiDesktop, ADialogComingToTheFrontIsAnActivation) {
    std::atomic<int> activations{0};
    desktop->watchActivations([&] { ++activations; });
    std::this_thread::sleep_for(LinuxPromptDesktop::pollInterval * 2);
    EXPECT_EQ(activations, 0) << "nothing changed in front";
    Dialog dialog({"Authenticate", "Password:"});
    ASSERT_TRUE(dialog.ready());
    EXPECT_TRUE(eventually([&] { return activations > 0; }));
    EXPECT_EQ(desktop->frontmostProcess(), dialog.pid());
}

// The same program showing its window anew, quicker than the front process
// is polled: the process in front never changes, the window's mapping is
// the only sign.
TEST_F(AtspiDesktop, AWindowShownAnewByTheProgramInFrontIsAnActivation) {
    Dialog dialog({"Unlock Login Keyring", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->frontmostProcess() == dialog.pid(); }));
    std::atomic<int> activations{0};
    desktop->watchActivations([&] { ++activations; });
    std::this_thread::sleep_for(LinuxPromptDesktop::pollInterval * 2);
    activations = 0;
    ASSERT_TRUE(dialog.command("again"));
    EXPECT_TRUE(eventually([&] { return activations > 0; }));
    EXPECT_EQ(desktop->frontmostProcess(), dialog.pid());
}

// The desktop with the test's dialog standing in for one of the system's
// agents.
class StandInAgent : public LinuxPromptDesktop {
public:
    using LinuxPromptDesktop::LinuxPromptDesktop;
    std::optional<PopupKind> agentKind(int pid) override { return pid == agent ? std::optional(kind) : std::nullopt; }
    int agent = 0;
    PopupKind kind = PopupKind::keychain;
};

TEST_F(AtspiDesktop, AnAgentHoldingTheKeyboardGrabIsInFrontWithoutTheFocus) {
    StandInAgent agentDesktop(session->display.name(), session->address);
    Dialog dialog({"Unlock Login Keyring", "--grab", "The login keyring did not get unlocked"});
    ASSERT_TRUE(dialog.ready());
    EXPECT_FALSE(agentDesktop.frontmostProcess()) << "a grab held by a program that is no agent names nobody";
    agentDesktop.agent = dialog.pid();
    EXPECT_EQ(agentDesktop.frontmostProcess(), dialog.pid());
    EXPECT_TRUE(agentDesktop.frontmostProcess()) << "asking again leaves the grab where it was";

    // The keys go where the grab sends them.
    EXPECT_TRUE(agentDesktop.typeCharacter("k", dialog.pid()));
    EXPECT_TRUE(eventually([&] { return dialog.typed() == "k"; }));

    // Once the grab is gone, nothing is in front: keys would follow the
    // pointer to whatever lies under it.
    ASSERT_TRUE(dialog.command("quit") || true);
    EXPECT_TRUE(eventually([&] { return !agentDesktop.frontmostProcess(); }));
}

// With an agent on the screen but the keyboard free, asking whether anyone
// holds it takes nothing: the window with the focus is never told it lost
// it, and a prompter grabbing the keyboard meanwhile always gets it (a
// prompter that does not get it never sees the user's keys).
TEST_F(AtspiDesktop, AskingAboutTheGrabNeverTakesTheKeyboard) {
    StandInAgent agentDesktop(session->display.name(), session->address);
    Dialog dialog({"Unlock Login Keyring", "Password:"});
    ASSERT_TRUE(dialog.ready());
    agentDesktop.agent = dialog.pid();

    xcb_connection_t* own = xcb_connect(session->display.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(own), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(own)).data->root;
    const xcb_window_t window = xcb_generate_id(own);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(own, XCB_COPY_FROM_PARENT, window, root, 600, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(own, window);
    xcb_set_input_focus(own, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    const auto focusChanges = [own] {
        std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
        int changes = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(own)) {
            const std::uint8_t type = event->response_type & 0x7f;
            changes += type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT;
            std::free(event);
        }
        return changes;
    };
    focusChanges();

    for (int i = 0; i < 5; ++i)
        EXPECT_NE(agentDesktop.frontmostProcess(), dialog.pid()) << "the keyboard is free: the agent is not in front";
    EXPECT_EQ(focusChanges(), 0) << "the focused window was told it lost the focus";

    std::atomic<bool> asking{true};
    std::thread asker([&] {
        while (asking) agentDesktop.frontmostProcess();
    });
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
            own, xcb_grab_keyboard(own, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        refused += !grab || grab->status != XCB_GRAB_STATUS_SUCCESS;
        std::free(grab);
        xcb_ungrab_keyboard(own, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
    }
    asking = false;
    asker.join();
    EXPECT_EQ(refused, 0) << "grabs refused while the desktop asked about the keyboard";
    xcb_disconnect(own);
}

TEST_F(AtspiDesktop, TypesIntoTheFocusedFieldAndSeesWhenFocusMoves) {
    Dialog dialog({"Authenticate", "--user", "alice", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));

    for (const std::string character : {"p", "\xC3\xA9", "!"})
        EXPECT_TRUE(desktop->typeCharacter(character, dialog.pid()));
    EXPECT_TRUE(eventually([&] { return dialog.typed() == "p\xC3\xA9!"; }))
        << "typed: " << dialog.typed().value_or("?");
    EXPECT_TRUE(eventually([&] {
        const auto focused = desktop->focusedElement(dialog.pid());
        return focused && focused->role == "password text" && !focused->value.value_or("").empty();
    })) << "a field holding characters reads as not empty";

    ASSERT_TRUE(dialog.command("user"));
    EXPECT_TRUE(eventually([&] {
        const auto focused = desktop->focusedElement(dialog.pid());
        return focused && focused->role == "text" && focused->value == "alice";
    })) << "the element read last is not taken for the focused one once the focus moved";
    ASSERT_TRUE(dialog.command("password"));
    EXPECT_TRUE(eventually([&] {
        const auto focused = desktop->focusedElement(dialog.pid());
        return focused && focused->role == "password text";
    }));
}

TEST_F(AtspiDesktop, ATreeWiderAndDeeperThanAnyDialogIsReadWithinBounds) {
    Dialog dialog({"Unlock Login Keyring", "--nest", "60", "--wide", "400", "The login keyring did not get unlocked"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->frontmostProcess() == dialog.pid(); }));
    const std::optional<std::vector<std::string>> texts = desktop->windowTexts(dialog.pid(), 100);
    if (texts) {
        EXPECT_LE(texts->size(), static_cast<std::size_t>(AtspiLimits{}.elements + 1));
    }
    // Found or not, the focused element can only ever be the password field.
    if (const auto focused = desktop->focusedElement(dialog.pid())) {
        EXPECT_EQ(focused->role, "password text");
    }
}

TEST_F(AtspiDesktop, AProgramThatStopsAnsweringEndsEveryReadWithNothing) {
    Dialog dialog({"Authenticate", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    ASSERT_EQ(::kill(dialog.pid(), SIGSTOP), 0);
    EXPECT_FALSE(desktop->focusedElement(dialog.pid()));
    EXPECT_FALSE(desktop->focusedSiblings(dialog.pid()));
    const auto texts = desktop->windowTexts(dialog.pid(), 12);
    EXPECT_TRUE(!texts || texts->empty());
    ::kill(dialog.pid(), SIGCONT);
}

// The accessibility bus itself stops answering (its launcher and daemon
// stopped): every read ends with nothing and trust is withdrawn, rather than
// the filler waiting on the bus; once the bus answers again, so does the
// desktop.
TEST_F(AtspiDesktop, AnAccessibilityBusThatStopsAnsweringEndsEveryReadWithNothing) {
    Dialog dialog({"Authenticate", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    ASSERT_EQ(::kill(-session->launcher, SIGSTOP), 0);
    struct Resume {
        pid_t group;
        ~Resume() { ::kill(-group, SIGCONT); }
    } resume{session->launcher};
    EXPECT_FALSE(desktop->accessibilityTrusted());
    // A desktop that has not met the bus yet, and one that has.
    LinuxPromptDesktop fresh(session->display.name(), session->address);
    for (LinuxPromptDesktop* d : {desktop.get(), &fresh}) {
        EXPECT_FALSE(d->focusedElement(dialog.pid()));
        EXPECT_FALSE(d->focusedSiblings(dialog.pid()));
        const auto texts = d->windowTexts(dialog.pid(), 12);
        EXPECT_TRUE(!texts || texts->empty());
    }
    ::kill(-session->launcher, SIGCONT);
    EXPECT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    EXPECT_TRUE(desktop->accessibilityTrusted());
}

// The filler itself on this desktop: a face check that passes at once, the
// settings on, and a saved password.
struct Fill {
    std::atomic<int> checks{0};
    std::string password = "s3cr\xC3\xA9t";

    void run(std::shared_ptr<PromptDesktop> desktop) {
        const AdminPromptFiller::Environment env = passingFill(std::move(desktop), password, [this] { ++checks; });
        const auto filler = AdminPromptFiller::make(env);
        filler->activated();
        ASSERT_TRUE(Dispatch::runMain([&] { return !filler->busy(); }, 30s));
    }
};

class FillOnDesktop : public AtspiDesktop {
public:
    void SetUp() override {
        AtspiDesktop::SetUp();
        std::string name = (std::filesystem::temp_directory_path() / "veyra-fill-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        home = name;
        Store::useHome(home);
    }
    void TearDown() override {
        logQueue().sync([] {});
        std::error_code error;
        std::filesystem::remove_all(home, error);
    }
    std::filesystem::path home;
};

TEST_F(FillOnDesktop, TheKeyringPromptersDialogGetsThePasswordAndNoReturn) {
    Dialog dialog({"Unlock Login Keyring", "Authentication required",
                   "The login keyring did not get unlocked when you logged into your computer.", "Password:"});
    ASSERT_TRUE(dialog.ready());
    auto agent = std::make_shared<StandInAgent>(session->display.name(), session->address);
    agent->agent = dialog.pid();
    ASSERT_TRUE(eventually([&] { return agent->focusedElement(dialog.pid()).has_value(); }));
    Fill fill;
    fill.run(agent);
    EXPECT_EQ(fill.checks, 1);
    // A Return would have shown as "activated" before the report.
    EXPECT_EQ(dialog.typed(), fill.password);
}

TEST_F(FillOnDesktop, ALookAlikeDialogOfAnotherProgramIsNeverTypedInto) {
    Dialog dialog({"Authenticate", "Authentication is needed to run /usr/bin/id", "Password:"});
    ASSERT_TRUE(dialog.ready());
    ASSERT_TRUE(eventually([&] { return desktop->focusedElement(dialog.pid()).has_value(); }));
    Fill fill;
    fill.run(std::shared_ptr<PromptDesktop>(desktop.get(), [](PromptDesktop*) {}));
    EXPECT_EQ(fill.checks, 0);
    EXPECT_EQ(dialog.typed(), "");
}

// A click into the user-name field while the password is typed.
class ClickDuringTyping : public StandInAgent {
public:
    using StandInAgent::StandInAgent;
    Dialog* dialog = nullptr;
    int typed = 0;
    bool typeCharacter(const std::string& character, int pid) override {
        const bool ok = StandInAgent::typeCharacter(character, pid);
        if (++typed == 2) dialog->command("user");
        return ok;
    }
};

TEST_F(FillOnDesktop, TypingStopsOnceTheFocusMovesToAnotherField) {
    Dialog dialog({"Unlock Login Keyring", "--user", "alice",
                   "The login keyring did not get unlocked when you logged into your computer."});
    ASSERT_TRUE(dialog.ready());
    auto agent = std::make_shared<ClickDuringTyping>(session->display.name(), session->address);
    agent->agent = dialog.pid();
    agent->dialog = &dialog;
    ASSERT_TRUE(eventually([&] { return agent->focusedElement(dialog.pid()).has_value(); }));
    Fill fill;
    fill.password = "abcdef";
    // A keyring prompt with a user-name field is not one: the stand-in is
    // an administrator's here.
    agent->kind = PopupKind::admin;
    fill.run(agent);
    EXPECT_EQ(agent->typed, 2);
    EXPECT_EQ(dialog.typed(), "ab");
    EXPECT_EQ(dialog.typed("user"), "alice") << "nothing typed after the focus moved";
}

}  // namespace
