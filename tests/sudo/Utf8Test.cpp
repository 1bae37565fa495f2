#include <gtest/gtest.h>

#include "app/sudo/Utf8.h"

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(RepairUtf8, KeepsTextAndReplacesEachBrokenPartOnce) {
    struct Case {
        std::string bytes, text;
    };
    const std::vector<Case> cases = {
        {"verify sudo from bash", "verify sudo from bash"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xff", R},
        {"\x80\x80", R + R},
        {"caf\xC3", "caf" + R},               // cut at the end
        {"\xE2\x82", R},                      // one replacement for the whole cut prefix
        {"\xE2\x82(", R + "("},               // the next byte is read again
        {"\xC0\x80", R + R},                  // overlong
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x90\x80", R},                  // four-byte form cut short
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
    };
    for (const Case& c : cases) EXPECT_EQ(repairUtf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

}  // namespace
