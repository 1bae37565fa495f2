/*
 * Tests the settings layer that sits on Store's settings file. Every test runs in a fresh
 * temporary home from TempHome, so Store::settingsURL points inside that home. The two shared
 * Booleans read as on unless the file holds a JSON false. Each read goes back to the file as it is
 * at that moment. A change rewrites the file and keeps the other keys, or starts afresh when the
 * file is damaged. A write that fails comes back as a VeyraError naming the path and the system's
 * reason, and changes from many threads are all kept.
 */
#include "app/store/Settings.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/Store.h"
#include "tests/store/TempHome.h"

namespace {

using SettingsTest = TempHome;

// Only a JSON Boolean false turns a setting off. A missing file, missing keys, numbers, strings,
// null, arrays, damaged text and a root that is not an object all read as on.
TEST_F(SettingsTest, TheTwoSharedSettingsAreOnUnlessTheFileSaysFalse) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file at all
        bool lockScreen;
        bool menuBarIcon;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, true, true},
        {"no keys", "{}", true, true},
        {"false", R"({"lockScreenEnabled":false,"menuBarIconShown":false})", false, false},
        {"true", R"({"lockScreenEnabled":true,"menuBarIconShown":true})", true, true},
        {"one each", R"({"lockScreenEnabled":false})", false, true},
        {"not Booleans", R"({"lockScreenEnabled":0,"menuBarIconShown":"false"})", true, true},
        {"null", R"({"lockScreenEnabled":null,"menuBarIconShown":[false]})", true, true},
        {"damaged", R"({"lockScreenEnabled":false,)", true, true},
        {"not an object", "[false]", true, true},
    };
    for (const Case& c : cases) {
        // Each case starts with no file, so no case inherits the file the previous case wrote.
        std::filesystem::remove(Store::settingsURL());
        if (c.file) write(Store::settingsURL(), *c.file);
        EXPECT_EQ(Store::lockScreenEnabled(), c.lockScreen) << c.name;
        EXPECT_EQ(Store::menuBarIconShown(), c.menuBarIcon) << c.name;
    }
}

TEST_F(SettingsTest, EveryReadSeesTheFileAsItIsNow) {
    // The Settings object is taken once, yet each read below goes back to the file, so it sees the
    // value written behind its back.
    const Settings settings = Store::defaults();
    // setBoolean returns an empty optional on success, so ASSERT_FALSE means the write went
    // through.
    ASSERT_FALSE(settings.setBoolean("lockScreenEnabled", false));
    EXPECT_EQ(mode(Store::settingsURL().parent_path()), 0700u) << "the first change makes a private folder";
    EXPECT_FALSE(Store::lockScreenEnabled());
    write(Store::settingsURL(), R"({"lockScreenEnabled":true})");
    EXPECT_TRUE(Store::lockScreenEnabled());
    EXPECT_EQ(settings.boolean("lockScreenEnabled"), true);
}

TEST_F(SettingsTest, AChangeKeepsTheOtherKeysAndTheirKinds) {
    write(Store::settingsURL(), R"({"shownUpdate":"1.2","passwordRejected":true,"someday":{"a":1}})");
    const Settings settings = Store::defaults();
    // The three changes go to one file in turn, and each one must keep what the others wrote along
    // with keys it never touched.
    ASSERT_FALSE(settings.setBoolean("passwordRejected", false));
    ASSERT_FALSE(settings.setText("shownUpdate", "1.3"));
    ASSERT_FALSE(settings.remove("someday"));
    EXPECT_EQ(settings.boolean("passwordRejected"), false);
    EXPECT_EQ(settings.text("shownUpdate"), "1.3");
    // boolean and text return an empty optional when the stored value is of the other kind, rather
    // than converting it.
    EXPECT_FALSE(settings.boolean("shownUpdate")) << "a text is not a Boolean";
    EXPECT_FALSE(settings.text("passwordRejected")) << "a Boolean is not a text";
    EXPECT_EQ(read(Store::settingsURL()).find("someday"), std::string::npos);
    // The rewritten file is owner-only (0600).
    EXPECT_EQ(mode(Store::settingsURL()), 0600u);
}

TEST_F(SettingsTest, AChangeToADamagedFileStartsItAfresh) {
    write(Store::settingsURL(), R"({"menuBarIconShown":false,)");
    // The damaged file is dropped by the change, so its false for menuBarIconShown is lost and
    // that setting reads as on again.
    ASSERT_FALSE(Store::defaults().setBoolean("passwordRejected", true));
    EXPECT_EQ(Store::defaults().boolean("passwordRejected"), true);
    EXPECT_TRUE(Store::menuBarIconShown());
}

TEST_F(SettingsTest, AChangeThatCannotBeWrittenSaysWhy) {
    // A folder standing at the settings path makes the write fail with EISDIR, reported as path,
    // colon, then strerror's text.
    std::filesystem::create_directories(Store::settingsURL());
    const std::optional<VeyraError> error = Store::defaults().setBoolean("lockScreenEnabled", false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), Store::settingsURL().string() + ": " + std::strerror(EISDIR));
}

TEST_F(SettingsTest, ChangesFromManyThreadsAreAllKept) {
    // Six threads times eight keys gives 48 distinct keys, with even k stored as true. Each
    // setBoolean rewrites the whole file, so a lost update would show up as a missing or wrong
    // key.
    constexpr int threads = 6, keysEach = 8;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int k = 0; k < keysEach; ++k)
                (void)Store::defaults().setBoolean("key" + std::to_string(t) + "." + std::to_string(k), k % 2 == 0);
        });
    for (std::thread& writer : writers) writer.join();
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < keysEach; ++k)
            EXPECT_EQ(Store::defaults().boolean("key" + std::to_string(t) + "." + std::to_string(k)), k % 2 == 0)
                << t << "." << k;
}

}  // namespace
