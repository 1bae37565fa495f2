/*
 * Tests how Store saves, reads and reports the login password against a real keyring daemon on a
 * private session bus. SavedPasswordTest gives each test a fresh SecretServiceSandbox, and its
 * tests start, stop, freeze or kill the daemons to reach each keyring state. Most checks go
 * through Store's functions. LibsecretStore writes items directly to plant foreign or non-text
 * entries, and itemCount inspects the keyring without going through Store. Where a table of cases
 * needs different keyring states, each case rebuilds the sandbox so nothing carries over, and
 * SecretServiceCalls watches the bus to show which calls the status check makes.
 */
#include "app/store/Password.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gio/gio.h>

#include "app/core/Dispatch.h"
#include "app/store/Store.h"
#include "platform/linux/LibsecretStore.h"
#include "tests/store/SecretServiceSandbox.h"
#include "tests/store/TempHome.h"
#include "tests/support/SharedFaces.h"

namespace {

using namespace std::chrono_literals;

// Moving a string whose characters sit in its inline buffer copies them and
// leaves them behind; a secret kept by secretString moves by its pointer.
TEST(SecretString, MovesWithoutLeavingACopyBehind) {
    // The sizes cover empty, short and long text, so whatever length a library keeps inline, both
    // inline and heap-held cases are tried.
    for (const std::string& text : {std::string(), std::string("pw"), std::string(15, 'x'), std::string(300, 'y')}) {
        std::string secret = secretString(text);
        EXPECT_EQ(secret, text);
        const char* const storage = secret.data();
        std::string moved = std::move(secret);
        // Equal pointers show that the move took the buffer itself. A string held in its inline
        // buffer would land at a new address and fail here.
        EXPECT_EQ(moved.data(), storage) << text.size() << " characters were copied";
        EXPECT_EQ(moved, text);
    }
}

// Each test gets its own session bus and keyring (started by the test as it
// needs), and its own settings file.
class SavedPasswordTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Missing daemons skip the suite on a developer machine but fail it under CI, so a broken
        // CI image cannot pass silently.
        if (const std::optional<std::string> missing = SecretServiceSandbox::missingTools()) {
            if (SharedFaces::underCI()) FAIL() << *missing;
            GTEST_SKIP() << *missing << "; Secret Service tests skipped";
        }
        // Constructing the sandbox starts only the bus and points DBUS_SESSION_BUS_ADDRESS at it;
        // each test starts the keyring itself.
        sandbox.emplace();
        ASSERT_TRUE(sandbox->ready()) << sandbox->failure();
    }
    void TearDown() override {
        // The sandbox is destroyed first, which kills its daemons and restores the previous bus
        // address, and only then is the base class's state undone: the reverse of SetUp.
        sandbox.reset();
        TempHome::TearDown();
    }

    void startKeyring(bool unlocked) { ASSERT_TRUE(sandbox->startKeyring(unlocked)) << "the keyring did not start"; }
    // The login keyring exists and holds `password`, and is locked now.
    void lockedKeyringHolding(const std::string& password) {
        // Starting unlocked creates the login keyring with the sandbox password. Stopping the
        // daemon as a logout does, then restarting without the password, leaves that keyring in
        // place but locked.
        startKeyring(true);
        ASSERT_EQ(Store::savePassword(password), KeychainStatus::success);
        sandbox->stopKeyring();
        startKeyring(false);
    }
    // Sets the rejected mark so a later save can be checked for clearing it; the test only goes on
    // if the setter returns false.
    void reject() { ASSERT_FALSE(Store::defaults().setBoolean(Store::passwordRejectedKey, true)); }
    // Counts items straight from the keyring for the app's service and the current user, bypassing
    // Store. When the keyring does not answer, the result is empty, which never equals a count.
    std::optional<std::size_t> items() const { return sandbox->itemCount("Veyra", Store::userName()); }

    std::optional<SecretServiceSandbox> sandbox;
};

TEST_F(SavedPasswordTest, ReadsBackExactlyTheTextThatWasSaved) {
    struct Case {
        const char* what;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"plain", "correct horse battery staple"},
        {"accented", "pässwörd Ünïcödé ß"},
        {"beyond the basic plane", "🔑 clé 鍵 ключ"},
        // Typed back key by key, so no normalisation may touch it.
        {"combining accent", "e\u0301te\u0301"},
        {"empty", ""},
        {"spaces at both ends", "  padded  "},
        {"NUL inside", std::string("before\0after", 12)},
        {"long", std::string(2000, 'x') + "ü"},
    };
    // One keyring serves every case. Each save must replace the previous item, so the count stays
    // at 1 throughout.
    startKeyring(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Store::savePassword(c.password), KeychainStatus::success);
        const Store::PasswordRead read = Store::readPassword();
        EXPECT_EQ(read.status, KeychainStatus::success);
        EXPECT_EQ(Store::passwordState(read.status), PasswordState::saved);
        ASSERT_TRUE(read.password);
        EXPECT_EQ(*read.password, c.password);
        // A capacity larger than an empty string's means the characters are not in the inline
        // buffer, so moving the result on cannot copy them. This holds even for the empty
        // password.
        EXPECT_GT(read.password->capacity(), std::string().capacity()) << "handing it on would leave a copy";
        EXPECT_EQ(items(), 1u);
    }
}

TEST_F(SavedPasswordTest, SavingAgainReplacesTheOneItem) {
    startKeyring(true);
    ASSERT_EQ(Store::savePassword("first"), KeychainStatus::success);
    ASSERT_EQ(Store::savePassword("second"), KeychainStatus::success);
    // An optional holding "second" compares equal to the string; an empty one would not.
    EXPECT_EQ(Store::readPassword().password, "second");
    EXPECT_EQ(items(), 1u);
}

// The lock screen, the prompt filler and the main thread read at will.
TEST_F(SavedPasswordTest, ThreadsReadAtTheSameTime) {
    startKeyring(true);
    ASSERT_EQ(Store::savePassword("shared ✓"), KeychainStatus::success);
    // Four threads each read ten times, and every read must give both success and the exact text.
    std::vector<std::future<int>> readers;
    for (int thread = 0; thread < 4; ++thread)
        readers.push_back(std::async(std::launch::async, [] {
            int good = 0;
            for (int i = 0; i < 10; ++i) {
                const Store::PasswordRead read = Store::readPassword();
                // The bool adds 0 or 1, so a thread returns 10 only if none of its reads went
                // wrong.
                good += read.status == KeychainStatus::success && read.password == "shared ✓";
            }
            return good;
        }));
    for (std::future<int>& reader : readers) EXPECT_EQ(reader.get(), 10);
}

TEST_F(SavedPasswordTest, TheItemBelongsToTheCurrentUser) {
    startKeyring(true);
    LibsecretStore store;
    // Same service but another account, and same account but another service: neither may match
    // the app's query for this user.
    ASSERT_EQ(store.add({"Veyra", "someone-else"}, "not yours"), KeychainStatus::success);
    ASSERT_EQ(store.add({"Another app", Store::userName()}, "not ours"), KeychainStatus::success);

    const Store::PasswordRead read = Store::readPassword();
    EXPECT_EQ(read.status, KeychainStatus::itemNotFound);
    EXPECT_EQ(Store::passwordState(read.status), PasswordState::missing);
    EXPECT_FALSE(read.password);

    // The save must touch only its own item; both foreign items must still hold their text
    // afterwards.
    ASSERT_EQ(Store::savePassword("mine"), KeychainStatus::success);
    EXPECT_EQ(store.read({"Veyra", "someone-else"}).bytes, "not yours");
    EXPECT_EQ(store.read({"Another app", Store::userName()}).bytes, "not ours");
}

TEST_F(SavedPasswordTest, ALockedKeyringIsUnreadableNeverMissingAndLosesNothing) {
    lockedKeyringHolding("kept");
    // Marks the password as rejected first, so the failed save below can be seen leaving the mark
    // in place.
    reject();

    const Store::PasswordRead read = Store::readPassword();
    EXPECT_EQ(read.status, KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(Store::passwordState(read.status), PasswordState::unreadable);
    EXPECT_FALSE(read.password);

    // Refused rather than timed out: the keyring wanted to ask for its
    // password, and nobody was asked.
    EXPECT_EQ(Store::savePassword("replacement"), KeychainStatus::interactionNotAllowed);
    EXPECT_TRUE(Store::passwordRejected());
    // Still one item: the refused save removed nothing.
    EXPECT_EQ(items(), 1u);

    sandbox->stopKeyring();
    // The keyring files live in the sandbox folder, so an unlocked restart finds the old item
    // again.
    startKeyring(true);
    EXPECT_EQ(Store::readPassword().password, "kept");
}

TEST_F(SavedPasswordTest, NoLoginKeyringIsMissingAndIsNeverCreatedByAsking) {
    // A keyring daemon with no keyring yet: making the default one would
    // mean asking the user for a new keyring password.
    startKeyring(false);
    const Store::PasswordRead read = Store::readPassword();
    EXPECT_EQ(read.status, KeychainStatus::itemNotFound);
    EXPECT_EQ(Store::passwordState(read.status), PasswordState::missing);
    // A save without a default collection is refused rather than creating one, and no item
    // appears.
    EXPECT_EQ(Store::savePassword("nowhere to go"), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(items(), 0u);
}

TEST_F(SavedPasswordTest, OnlyASuccessfulSaveClearsPasswordRejected) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string password;
        std::int32_t status;
        bool rejectedAfter;
    };
    // Only the first case succeeds and so clears the mark. A locked keyring, an empty bus and a
    // malformed UTF-8 sequence each leave it set.
    const std::vector<Case> cases = {
        {"saved", [&] { startKeyring(true); }, "new password", KeychainStatus::success, false},
        {"keyring locked", [&] { lockedKeyringHolding("old"); }, "new password", KeychainStatus::interactionNotAllowed,
         true},
        {"no keyring on the bus", [] {}, "new password", KeychainStatus::notAvailable, true},
        {"not text", [&] { startKeyring(true); }, "\xC3(", KeychainStatus::badParameter, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // emplace destroys the previous sandbox before building the next one, so each case starts
        // on a new bus with no keyring running.
        sandbox.emplace();
        ASSERT_TRUE(sandbox->ready()) << sandbox->failure();
        // prepare runs before reject so that the mark is set after any saves the preparation
        // makes.
        c.prepare();
        reject();
        EXPECT_EQ(Store::savePassword(c.password), c.status);
        EXPECT_EQ(Store::passwordRejected(), c.rejectedAfter);
    }
}

TEST_F(SavedPasswordTest, BytesThatAreNotTextAreSavedButNoPassword) {
    startKeyring(true);
    LibsecretStore store;
    // Raw bytes are written under the app's own query, skipping Store's text check.
    ASSERT_EQ(store.add(Store::passwordQuery(), "\xFF\xFE not UTF-8"), KeychainStatus::success);

    const Store::PasswordRead read = Store::readPassword();
    EXPECT_EQ(read.status, KeychainStatus::success);
    EXPECT_EQ(Store::passwordState(read.status), PasswordState::saved);
    // The item exists, so the state is saved, but bytes that are not text yield no password.
    EXPECT_FALSE(read.password);

    // Refused before anything is removed.
    EXPECT_EQ(Store::savePassword("cut short \xE2\x82"), KeychainStatus::badParameter);
    // The planted bytes are unchanged after the refused save.
    EXPECT_EQ(store.read(Store::passwordQuery()).bytes, "\xFF\xFE not UTF-8");
}

TEST_F(SavedPasswordTest, NoSecretServiceIsUnreadable) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    // All three cases must read as notAvailable, never as missing, and a save must fail the same
    // way while leaving the mark set.
    const std::vector<Case> cases = {
        {"bus without a keyring", [] {}},
        {"keyring gone after use",
         [&] {
             startKeyring(true);
             ASSERT_EQ(Store::savePassword("was here"), KeychainStatus::success);
             sandbox->killKeyring();
         }},
        {"no bus at this address", [] { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox.emplace();
        ASSERT_TRUE(sandbox->ready()) << sandbox->failure();
        c.prepare();
        reject();
        const Store::PasswordRead read = Store::readPassword();
        EXPECT_EQ(read.status, KeychainStatus::notAvailable);
        EXPECT_EQ(Store::passwordState(read.status), PasswordState::unreadable);
        EXPECT_FALSE(read.password);
        EXPECT_EQ(Store::savePassword("anything"), KeychainStatus::notAvailable);
        EXPECT_TRUE(Store::passwordRejected());
    }
}

// A service or bus that stops answering must not hold the caller past the
// store's deadline. The margin is wide for a loaded machine, yet far below
// the 25 s a D-Bus call waits by default, let alone a hang.
TEST_F(SavedPasswordTest, AServiceOrBusThatStopsAnsweringGivesUpAtTheDeadline) {
    // The store under test gets a 1 s deadline, and each call must finish within 13 s.
    constexpr auto limit = 1s;
    constexpr auto bound = limit + 12s;
    struct Case {
        const char* what;
        std::function<void(bool)> pause;
    };
    const std::vector<Case> cases = {
        {"keyring frozen", [&](bool paused) { sandbox->pauseKeyring(paused); }},
        {"bus frozen", [&](bool paused) { sandbox->pauseBus(paused); }},
    };
    startKeyring(true);
    ASSERT_EQ(Store::savePassword("survives"), KeychainStatus::success);
    // This explicit store carries the short deadline. The plain Store calls further down use their
    // own default store.
    LibsecretStore store(limit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reject();
        c.pause(true);
        auto started = std::chrono::steady_clock::now();
        // The overload taking a store and query routes the read through the 1 s store instead of
        // the default one.
        const Store::PasswordRead read = Store::readPassword(store, Store::passwordQuery());
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
        EXPECT_EQ(read.status, KeychainStatus::notAvailable);
        EXPECT_FALSE(read.password);

        started = std::chrono::steady_clock::now();
        // A save during the freeze fails as notAvailable within the same bound, and the rejected
        // mark stays.
        EXPECT_EQ(Store::savePassword("lost", store, Store::passwordQuery()), KeychainStatus::notAvailable);
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
        EXPECT_TRUE(Store::passwordRejected());

        // Nothing stale is kept: once it answers again, so does the store.
        c.pause(false);
        // Reading through the default store right after thawing shows that no failed connection or
        // result was kept.
        EXPECT_EQ(Store::readPassword().password, "survives");
    }
}

TEST_F(SavedPasswordTest, AKeyringKilledMidCallIsUnreadableAndReadableAgainOnceRestarted) {
    startKeyring(true);
    ASSERT_EQ(Store::savePassword("before the crash"), KeychainStatus::success);

    // Frozen so the call is still pending when the daemon dies; the deadline
    // is far off, so only the crash can end the call early.
    sandbox->pauseKeyring(true);
    // A 120 s deadline, while the call below must end in under 60 s, so only the daemon's death
    // can explain an early return.
    LibsecretStore patient(120s);
    const auto started = std::chrono::steady_clock::now();
    std::future<Store::PasswordRead> pending =
        std::async(std::launch::async, [&] { return Store::readPassword(patient, Store::passwordQuery()); });
    // The pause gives the read time to reach the frozen daemon before it is killed.
    std::this_thread::sleep_for(300ms);
    sandbox->killKeyring();
    const Store::PasswordRead read = pending.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(read.status, KeychainStatus::notAvailable);
    EXPECT_FALSE(read.password);

    // Restarting unlocked reopens the same keyring files, so the saved value reads back.
    startKeyring(true);
    const Store::PasswordRead again = Store::readPassword();
    EXPECT_EQ(again.status, KeychainStatus::success);
    EXPECT_EQ(again.password, "before the crash");
}

// The status the interface shows comes from a search alone; it must say what
// a read would say in every situation.
TEST_F(SavedPasswordTest, TheStatusWithoutTheSecretIsTheStatusOfARead) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::int32_t status;
    };
    // The table spans every status a read can give, including non-text bytes and a locked keyring.
    const std::vector<Case> cases = {
        {"saved",
         [&] {
             startKeyring(true);
             ASSERT_EQ(Store::savePassword("here"), KeychainStatus::success);
         },
         KeychainStatus::success},
        {"saved, but not text",
         [&] {
             startKeyring(true);
             ASSERT_EQ(LibsecretStore().add(Store::passwordQuery(), "\xFF not text"), KeychainStatus::success);
         },
         KeychainStatus::success},
        {"none saved", [&] { startKeyring(true); }, KeychainStatus::itemNotFound},
        {"only someone else's",
         [&] {
             startKeyring(true);
             ASSERT_EQ(LibsecretStore().add({"Veyra", "someone-else"}, "theirs"), KeychainStatus::success);
         },
         KeychainStatus::itemNotFound},
        {"no login keyring", [&] { startKeyring(false); }, KeychainStatus::itemNotFound},
        {"keyring locked", [&] { lockedKeyringHolding("kept"); }, KeychainStatus::interactionNotAllowed},
        {"no keyring on the bus", [] {}, KeychainStatus::notAvailable},
        {"no bus at this address", [] { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); },
         KeychainStatus::notAvailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new sandbox, so an earlier case's keyring or bus address cannot leak
        // into the next.
        sandbox.emplace();
        ASSERT_TRUE(sandbox->ready()) << sandbox->failure();
        c.prepare();
        EXPECT_EQ(Store::passwordStatus(), c.status);
        EXPECT_EQ(Store::readPassword().status, c.status);
    }
}

// Watches the sandbox's bus as a monitor and notes the secret service calls
// that cross it, in the order the bus passed them on.
class SecretServiceCalls {
public:
    // Opens its own connection to the sandbox bus and asks the bus to make it a monitor for four
    // method names. On any failure, failure() holds the error and nothing is watched.
    SecretServiceCalls() {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            // The message is copied into failure_ before the error is freed.
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        // The filter is installed before BecomeMonitor, so no call forwarded right after the
        // switch reaches the connection without passing through note.
        g_dbus_connection_add_filter(connection_, &SecretServiceCalls::note, this, nullptr);
        GVariantBuilder rules;
        g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
        // One match rule per member name. The bus forwards only method calls with these names,
        // whatever their interface or sender.
        for (const char* member : {"SearchItems", "GetSecrets", "GetSecret", "Unlock"})
            g_variant_builder_add(&rules, "s", ("type='method_call',member='" + std::string(member) + "'").c_str());
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                      g_variant_new("(asu)", &rules, 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }
    // Closing before the unref ends the monitor's session on the bus.
    ~SecretServiceCalls() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    const std::string& failure() const { return failure_; }
    // Returns a copy taken under the lock, because note appends from the connection's worker
    // thread.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Runs on the connection's worker thread. The calls seen are taken here:
    // a monitor must never answer, which the connection would do for a call
    // nobody handles. Replies and signals go on as usual.
    static GDBusMessage* note(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        // Outgoing messages and anything that is not a method call go back unchanged for normal
        // handling.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        auto* calls = static_cast<SecretServiceCalls*>(self);
        {
            std::lock_guard lock(calls->mutex_);
            calls->seen_.push_back(g_dbus_message_get_member(message));
        }
        // Returning nullptr after dropping the reference consumes the message, so no error reply
        // is sent for it.
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    std::string failure_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(SavedPasswordTest, TheStatusNeverLoadsTheSecret) {
    startKeyring(true);
    ASSERT_EQ(Store::savePassword("stays in the keyring"), KeychainStatus::success);
    SecretServiceCalls calls;
    ASSERT_EQ(calls.failure(), "");

    EXPECT_EQ(Store::passwordStatus(), KeychainStatus::success);
    // A read after it: its own request for the secret marks the point by
    // which everything the status asked for has passed the bus.
    EXPECT_EQ(Store::readPassword().password, "stays in the keyring");
    // Expected: one SearchItems from the status, then SearchItems and GetSecrets from the read.
    // Any GetSecret, GetSecrets or Unlock from the status would come before the read's calls and
    // change this list.
    const std::vector<std::string> both{"SearchItems", "SearchItems", "GetSecrets"};
    std::vector<std::string> seen;
    // The predicate becomes true once at least three calls are noted. runMain is given 10 s in
    // which to see that.
    Dispatch::runMain(
        [&] {
            seen = calls.seen();
            return seen.size() >= both.size();
        },
        10s);
    EXPECT_EQ(seen, both) << "the status asked for more than the item's existence";
}

}  // namespace
