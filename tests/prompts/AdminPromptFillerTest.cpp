// The pop-up filler's decisions on a desktop and a face check of the test's
// own: which pop-ups are filled, what is typed and when typing stops, and
// the one log line and one closing of the prompt that every fill ends with.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/Dispatch.h"
#include "app/prompts/AdminPromptFiller.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "tests/prompts/FakePromptDesktop.h"
#include "tests/store/TempHome.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Window owners the fake desktop knows: kAgent is registered as a prompt agent in SetUp, and
// kTerminal is any other window brought to the front.
constexpr int kAgent = 4242;
constexpr int kTerminal = 1000;
// Split into two literals because a hex escape takes every hex digit that follows: written as one
// literal, the "e" would be read as part of \xA9e.
const std::string kPassword =
    "pa\xC3\xA9"
    "e\xCC\x81!";  // "paé" + "e" with a combining accent + "!"
// One expected key per user-perceived character, so the e with its combining accent is a single
// key made of two code points.
const std::vector<std::string> kCharacters{"p", "a", "\xC3\xA9", "e\xCC\x81", "!"};

const AccessibleElement kEmptyPassword{"password text", std::nullopt};
// The word "keyring" in these texts is what lets a keychain-kind popup be filled.
const std::vector<std::string> kKeyringTexts{"Unlock Login Keyring", "Authentication required",
                                             "The login keyring did not get unlocked when you logged in."};

// Holds the three titles that one showPrompt call received.
struct Prompt {
    std::string reason, recognizedTitle, successTitle;
};

class Filler : public TempHome {
public:
    // The default scene fills successfully: an admin agent is in front, focus is in an empty
    // password field whose siblings are a label and that field, and the texts are an admin
    // dialog's. The log folder is created so the filler can write its lines.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TempHome::SetUp());
        fs::create_directories(Store::logURL().parent_path());
        desktop = std::make_shared<FakePromptDesktop>();
        desktop->front = kAgent;
        desktop->agents[kAgent] = PopupKind::admin;
        desktop->focused = kEmptyPassword;
        desktop->siblings = std::vector<AccessibleElement>{{"label", "Password:"}, kEmptyPassword};
        desktop->texts = std::vector<std::string>{"Authenticate", "Authentication is needed to run /usr/bin/id"};
    }
    // Drops the fixture's reference, then runs the main queue until any other holder (a fill still
    // in progress) has let go. Then it flushes the log queue before TempHome removes the folder
    // the log lives in.
    void TearDown() override {
        const std::weak_ptr<AdminPromptFiller> gone = filler;
        filler.reset();
        EXPECT_TRUE(Dispatch::runMain([&] { return gone.expired(); }, 30s)) << "a fill outlived its case";
        logQueue().sync([] {});
        TempHome::TearDown();
    }

    AdminPromptFiller::Environment environment() {
        AdminPromptFiller::Environment env;
        env.desktop = desktop;
        // The fake face check records its call count and time budget and gives no match if
        // cancelled before starting. Otherwise it fires firstFace and, if set, recognized, then
        // runs `during` so a case can change the desktop mid-check. With waitForCancel it polls
        // cancel every 2 ms for up to 20 s and returns no match. Otherwise it returns an embedding
        // equal to the enrolled face only when passes is set.
        env.check = [this](double seconds, Verifier::Cancel cancel, Verifier::EventHandler event) {
            ++checks;
            checkSeconds = seconds;
            std::optional<Embedding> result;
            if (cancel()) return result;
            event(Verifier::Event::firstFace);
            if (recognizes) event(Verifier::Event::recognized);
            if (during) during();
            if (waitForCancel) {
                const auto limit = std::chrono::steady_clock::now() + 20s;
                while (!cancel() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
                return result;
            }
            if (passes) result = Embedding{1.0f, 0.0f};
            return result;
        };
        // Not enrolled gives an empty Faces, one of the silent refusals.
        env.loadFaces = [this] {
            Faces faces;
            if (enrolled) faces.replacePrimary({Embedding{1.0f, 0.0f}});
            return faces;
        };
        // When nothing is saved the status is always a fixed nonzero value. A saved item with
        // readsAsText false reports status 0 but no password, which the filler logs as "not text".
        env.readPassword = [this] {
            Store::PasswordRead read;
            read.status = saved ? readStatus : -25300;
            if (saved && readStatus == 0 && readsAsText) read.password = kPassword;
            return read;
        };
        // A key missing from the map yields nullopt, and the refusal table expects that to act
        // like a setting that is off.
        env.setting = [this](const std::string& key) -> std::optional<bool> {
            std::lock_guard guard(mutex);
            const auto found = settings.find(key);
            if (found == settings.end()) return std::nullopt;
            return found->second;
        };
        // locked, checks and recognizedShown are atomics because the lambdas touching them take no
        // lock, while settings and the recorded vectors go through the mutex.
        env.isLocked = [this] { return locked.load(); };
        env.showPrompt = [this](std::string reason, std::string recognizedTitle, std::string successTitle) {
            std::lock_guard guard(mutex);
            shown.push_back({reason, recognizedTitle, successTitle});
        };
        env.promptRecognized = [this] { ++recognizedShown; };
        env.hidePrompt = [this](bool success) {
            std::lock_guard guard(mutex);
            hidden.push_back(success);
        };
        // Records the requested pauses instead of waiting, so the test can check the settle delay
        // without spending it.
        env.sleep = [this](double seconds) {
            std::lock_guard guard(mutex);
            slept.push_back(seconds);
        };
        return env;
    }

    // The fixture as a new case finds it, for tables of cases.
    void fresh() {
        // fresh() lets a table of cases share one test. It tears down, restores every knob a row
        // may change to the same values as the member initializers, and sets up again. A field
        // left out here would leak into the next row.
        TearDown();
        settings = {{"adminPromptEnabled", true}, {"keychainPromptEnabled", true}};
        locked = false;
        enrolled = saved = passes = recognizes = readsAsText = true;
        readStatus = 0;
        waitForCancel = false;
        during = nullptr;
        checks = 0;
        recognizedShown = 0;
        shown.clear();
        hidden.clear();
        slept.clear();
        SetUp();
    }

    // One activation of whatever is in front, run to its end.
    void activate() {
        // A filler is made and started only on the first activation and then reused, so repeated
        // activations in a loop reach the same instance.
        if (!filler) {
            filler = AdminPromptFiller::make(environment());
            filler->start();
        }
        filler->activated();
        // Pumps the main queue until the fill reports idle. A fill that hangs fails after 30 s
        // instead of blocking the suite.
        ASSERT_TRUE(Dispatch::runMain([&] { return !filler->busy(); }, 30s));
    }

    std::vector<std::string> logLines() {
        logQueue().sync([] {});
        std::ifstream file(Store::logURL());
        std::vector<std::string> lines;
        // Drops everything up to the first space, the leading stamp, so lines compare as message
        // text. A line without a space gives npos + 1, which wraps to 0 and keeps the whole line.
        for (std::string line; std::getline(file, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

    std::shared_ptr<FakePromptDesktop> desktop;
    std::shared_ptr<AdminPromptFiller> filler;
    std::mutex mutex;
    std::map<std::string, bool> settings{{"adminPromptEnabled", true}, {"keychainPromptEnabled", true}};
    std::atomic<bool> locked{false};
    bool enrolled = true;
    bool saved = true;
    std::int32_t readStatus = 0;
    bool readsAsText = true;
    bool passes = true;
    bool recognizes = true;
    bool waitForCancel = false;
    std::function<void()> during;
    std::atomic<int> checks{0};
    std::atomic<int> recognizedShown{0};
    double checkSeconds = 0;
    std::vector<Prompt> shown;
    std::vector<bool> hidden;
    std::vector<double> slept;
};

// The complete admin fill: one check with a 10 s budget, the password typed key by key, the prompt
// shown with its three titles and recognized once, hidden with success, and exactly two log lines.
TEST_F(Filler, AdminPopupIsFilledAfterTheFaceCheckWithoutReturn) {
    activate();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(checkSeconds, 10.0);
    EXPECT_EQ(desktop->typed, kCharacters) << "one key per user-perceived character, and no Return";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].reason, "Fill in your password");
    EXPECT_EQ(shown[0].recognizedTitle, "Blink to fill in");
    EXPECT_EQ(shown[0].successTitle, "Filled in. Now click the button.");
    EXPECT_EQ(recognizedShown, 1);
    EXPECT_EQ(hidden, std::vector<bool>{true});
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"admin popup: looking for your face", "admin popup: password filled"}));
    ASSERT_FALSE(slept.empty());
    EXPECT_EQ(slept.front(), 0.5) << "the pop-up settles before anything is read";
}

// Same flow, but the reason and the log prefix follow the popup kind. maxDepthAsked shows the
// texts were searched at least six levels into the dialog.
TEST_F(Filler, KeyringPopupIsFilledWithItsOwnTexts) {
    desktop->agents[kAgent] = PopupKind::keychain;
    desktop->texts = kKeyringTexts;
    activate();
    EXPECT_EQ(desktop->typed, kCharacters);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].reason, "Fill in your keyring password");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"keychain popup: looking for your face", "keychain popup: password filled"}));
    EXPECT_GE(desktop->maxDepthAsked, 6) << "texts are read at least as deep as a dialog's labels sit";
}

// An admin dialog that also shows a user-name field is still filled. typed and focused are reset
// each round because the desktop and the filler carry over.
TEST_F(Filler, AdminPopupWithTheUserNameFieldIsFilled) {
    for (const std::string name : {"alice", "Alice Liddell"}) {
        SCOPED_TRACE(name);
        desktop->typed.clear();
        desktop->focused = kEmptyPassword;
        desktop->siblings = std::vector<AccessibleElement>{{"text", name}, kEmptyPassword};
        activate();
        EXPECT_EQ(desktop->typed, kCharacters);
    }
}

// Every refusal before the face check: no camera, nothing typed, no prompt,
// and no log line.
TEST_F(Filler, RefusalsBeforeTheCheckAreSilent) {
    // Each row changes one thing from the default scene, and fresh() restores it before the next
    // row. Every one must stop before the camera, so there is no check, no typing, no prompt and
    // no log line.
    struct Case {
        const char* name;
        std::function<void(Filler&)> arrange;
    };
    const std::vector<Case> cases{
        {"both settings off",
         [](Filler& f) {
             f.settings = {{"adminPromptEnabled", false}, {"keychainPromptEnabled", false}};
         }},
        {"both settings absent", [](Filler& f) { f.settings.clear(); }},
        {"admin off, admin popup", [](Filler& f) { f.settings["adminPromptEnabled"] = false; }},
        {"keyring off, keyring popup",
         [](Filler& f) {
             f.settings["keychainPromptEnabled"] = false;
             f.desktop->agents[kAgent] = PopupKind::keychain;
             f.desktop->texts = kKeyringTexts;
         }},
        {"screen locked", [](Filler& f) { f.locked = true; }},
        {"password rejected", [](Filler& f) { f.settings["passwordRejected"] = true; }},
        {"not a genuine agent", [](Filler& f) { f.desktop->agents.clear(); }},
        {"agent not in front", [](Filler& f) { f.desktop->front = kTerminal; }},
        {"nothing in front", [](Filler& f) { f.desktop->front.reset(); }},
        {"not trusted", [](Filler& f) { f.desktop->trusted = false; }},
        {"field already holds a character",
         [](Filler& f) {
             f.desktop->focused = AccessibleElement{"password text", "x"};
         }},
        {"focus in a plain text field",
         [](Filler& f) {
             f.desktop->focused = AccessibleElement{"text", ""};
         }},
        {"nothing focused", [](Filler& f) { f.desktop->focused.reset(); }},
        {"keyring text without the word",
         [](Filler& f) {
             f.desktop->agents[kAgent] = PopupKind::keychain;
             f.desktop->texts = std::vector<std::string>{"Unlock", "Enter the password to continue"};
         }},
        {"keyring popup without texts",
         [](Filler& f) {
             f.desktop->agents[kAgent] = PopupKind::keychain;
             f.desktop->texts.reset();
         }},
        {"keyring popup with a user-name field",
         [](Filler& f) {
             // Unlike an admin dialog, a keychain popup with a user-name field beside the password
             // field is refused.
             f.desktop->agents[kAgent] = PopupKind::keychain;
             f.desktop->texts = kKeyringTexts;
             f.desktop->siblings = std::vector<AccessibleElement>{{"text", "alice"}, kEmptyPassword};
         }},
        {"nothing enrolled", [](Filler& f) { f.enrolled = false; }},
        {"no saved password", [](Filler& f) { f.saved = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        activate();
        EXPECT_EQ(checks, 0);
        EXPECT_TRUE(desktop->typed.empty());
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(hidden.empty());
        EXPECT_TRUE(logLines().empty());
        fresh();
    }
}

// A saved password that cannot be read is the one refusal before the check
// that says so: the keyring prompt that face login leaves behind is the
// usual way to meet it, Veyra's own item locked in the very keyring the
// prompt unlocks.
TEST_F(Filler, AnUnreadablePasswordIsSaidOnceAndNothingElseHappens) {
    // The read status goes into the log line as a bare number, and a readable item with no text
    // says "not text" instead.
    struct Case {
        const char* name;
        PopupKind kind;
        std::int32_t status;
        bool text;
        std::string line;
    };
    const std::vector<Case> cases{
        {"keyring prompt, Veyra's item locked in it", PopupKind::keychain, -25308, true,
         "keychain popup: the saved password could not be read (Keychain error -25308), left for you"},
        {"admin prompt, no keyring answers", PopupKind::admin, -25291, true,
         "admin popup: the saved password could not be read (Keychain error -25291), left for you"},
        {"an item that holds no text", PopupKind::admin, 0, false,
         "admin popup: the saved password could not be read (not text), left for you"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->agents[kAgent] = c.kind;
        // Keychain rows need the keyring texts, or they would stop earlier at the silent word rule
        // and log nothing.
        if (c.kind == PopupKind::keychain) desktop->texts = kKeyringTexts;
        readStatus = c.status;
        readsAsText = c.text;
        activate();
        EXPECT_EQ(checks, 0);
        EXPECT_TRUE(desktop->typed.empty());
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(hidden.empty());
        EXPECT_EQ(logLines(), std::vector<std::string>{c.line});
        fresh();
    }
}

// Keychain texts that name Veyra's own item, in any case, are refused with their own log line and
// without a face check.
TEST_F(Filler, KeyringPopupForVeyrasOwnItemIsLeftToTheUser) {
    desktop->agents[kAgent] = PopupKind::keychain;
    desktop->texts = std::vector<std::string>{"Unlock Keyring", "An application wants access to the keyring",
                                              "for the item \"VEYRA\""};
    activate();
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(desktop->typed.empty());
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"keychain popup: it asks for Veyra's own password item, left for you"});
}

// After the face check: exactly one log line and one closing of the prompt,
// and nothing typed unless every re-check still holds.
TEST_F(Filler, EveryFillAfterTheCheckEndsWithOneLineAndOneHide) {
    // Rows that reach the check. Each expects one check, one hide with false and two log lines.
    // "face false" means the check returned no match (a stranger, or a check cancelled when the
    // popup left). "face true" means a match whose re-checks afterwards failed.
    struct Case {
        const char* name;
        std::function<void(Filler&)> arrange;
        std::string line;
    };
    const std::vector<Case> cases{
        {"a stranger", [](Filler& f) { f.passes = false; }, "admin popup: not filled. face false"},
        {"the pop-up dismissed during the check",
         [](Filler& f) {
             // With waitForCancel the check blocks until the filler cancels it, which it does once
             // the terminal takes the front, so the result is no match.
             f.waitForCancel = true;
             f.during = [&f] {
                 std::lock_guard lock(f.desktop->mutex);
                 f.desktop->front = kTerminal;
             };
         },
         "admin popup: not filled. face false"},
        {"the pop-up left during the check",
         [](Filler& f) {
             // Without waitForCancel the check still matches, and it is the re-check afterwards
             // that finds the terminal in front.
             f.during = [&f] {
                 std::lock_guard lock(f.desktop->mutex);
                 f.desktop->front = kTerminal;
             };
         },
         "admin popup: not filled. face true"},
        {"the user typed during the check",
         [](Filler& f) {
             f.during = [&f] {
                 std::lock_guard lock(f.desktop->mutex);
                 f.desktop->focused = AccessibleElement{"password text", "a"};
             };
         },
         "admin popup: not filled. face true"},
        {"a user-name field appeared during the check",
         [](Filler& f) {
             f.during = [&f] {
                 std::lock_guard lock(f.desktop->mutex);
                 f.desktop->siblings = std::vector<AccessibleElement>{{"text", "alice"}, kEmptyPassword};
             };
         },
         "admin popup: not filled. face true"},
        {"the agent went away during the check",
         [](Filler& f) {
             f.during = [&f] {
                 std::lock_guard lock(f.desktop->mutex);
                 f.desktop->agents.clear();
             };
         },
         "admin popup: not filled. face true"},
        {"focus moved to the user-name field while typing",
         [](Filler& f) {
             // afterType receives the count of keys typed so far. Moving focus after the second
             // one must stop typing there, so exactly the first two characters are expected.
             f.desktop->afterType = [&f](std::size_t typed) {
                 std::lock_guard lock(f.desktop->mutex);
                 if (typed == 2) f.desktop->focused = AccessibleElement{"text", "alice"};
             };
         },
         "admin popup: stopped typing, focus moved"},
        {"another window came to the front while typing",
         [](Filler& f) {
             f.desktop->afterType = [&f](std::size_t typed) {
                 std::lock_guard lock(f.desktop->mutex);
                 if (typed == 2) f.desktop->front = kTerminal;
             };
         },
         "admin popup: stopped typing, focus moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        activate();
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(hidden, std::vector<bool>{false});
        EXPECT_EQ(logLines(), (std::vector<std::string>{"admin popup: looking for your face", c.line}));
        if (c.line.find("stopped typing") != std::string::npos) {
            EXPECT_EQ(desktop->typed, (std::vector<std::string>{kCharacters[0], kCharacters[1]}))
                << "nothing typed after the focus moved";
        } else {
            EXPECT_TRUE(desktop->typed.empty());
        }
        fresh();
    }
}

// While the check is blocked, neither a second activation nor the desktop's own hint may start
// another check. Moving the front window then cancels the first one.
TEST_F(Filler, SecondActivationDuringAFillStartsNoSecondCheck) {
    waitForCancel = true;
    std::atomic<bool> inCheck{false};
    during = [&] { inCheck = true; };
    filler = AdminPromptFiller::make(environment());
    filler->start();
    filler->activated();
    ASSERT_TRUE(Dispatch::runMain([&] { return inCheck.load(); }, 10s));
    EXPECT_TRUE(filler->busy());
    filler->activated();
    desktop->activated();  // the desktop's own hint, through the main queue
    // A predicate that never holds simply pumps the main queue for 50 ms, giving the desktop's
    // hint time to arrive.
    Dispatch::runMain([] { return false; }, 50ms);
    {
        std::lock_guard lock(desktop->mutex);
        desktop->front = kTerminal;
    }
    ASSERT_TRUE(Dispatch::runMain([&] { return !filler->busy(); }, 30s));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"admin popup: looking for your face", "admin popup: not filled. face false"}));

    // Once the fill is over, the next pop-up is looked at again.
    waitForCancel = false;
    during = nullptr;
    // This write takes no lock because the fill has ended and nothing else reads the desktop now.
    desktop->front = kAgent;
    activate();
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(desktop->typed, kCharacters);
}

// The popup kind is worked out before the settings are consulted. With only the keyring setting
// on, the admin popup gets no check, but a keychain popup on the same filler is filled.
TEST_F(Filler, OnlyOneSettingOnIgnoresTheOtherKindAfterClassifying) {
    settings = {{"adminPromptEnabled", false}, {"keychainPromptEnabled", true}};
    activate();
    EXPECT_EQ(checks, 0);
    desktop->agents[kAgent] = PopupKind::keychain;
    desktop->texts = kKeyringTexts;
    activate();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(desktop->typed, kCharacters);
}

// Matching ignores letter case but needs the word's letters in one unbroken run: "key ring" and
// "keyrin" do not match, and empty text never does.
TEST_F(Filler, WordsAreFoundIgnoringCase) {
    struct Case {
        std::string text, word;
        bool found;
    };
    const std::vector<Case> cases{
        {"Unlock Login Keyring", "keyring", true},
        {"the KEYRING", "keyring", true},
        {"key ring", "keyring", false},
        {"keyrin", "keyring", false},
        {"veyra", "Veyra", true},
        {"\xFF\xFEveyRA\xC3", "Veyra", true},
        {"\xFF\xFE", "Veyra", false},
        {"", "keyring", false},
    };
    for (const Case& c : cases) EXPECT_EQ(AdminPromptFiller::containsWord(c.text, c.word), c.found) << c.text;
}

}  // namespace
