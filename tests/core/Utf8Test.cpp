/*
 * Runs decodeUtf8 from offset zero over a table of well-formed and malformed byte sequences, then
 * checks that decoding starts at the given byte and never reads past the end of the view it is
 * handed.
 */
#include "app/core/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DecodeUtf8, TakesOnlyWellFormedSequences) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<char32_t> value;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"ASCII", "a", U'a', 1},
        {"two bytes", "\xC3\xA4", U'ä', 2},
        {"three bytes", "\xE2\x82\xAC", U'€', 3},
        {"four bytes, the last code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 0},
        {"overlong slash", "\xC0\xAF", std::nullopt, 0},
        {"overlong three-byte", "\xE0\x80\xAF", std::nullopt, 0},
        {"a surrogate", "\xED\xA0\x80", std::nullopt, 0},
        {"cut off", "\xE2\x82", std::nullopt, 0},
        {"a lone continuation byte", "\x80", std::nullopt, 0},
        {"a continuation that is not one",
         "\xC3"
         "a",
         std::nullopt, 0},
        {"no lead byte at all", "\xFF", std::nullopt, 0},
        {"nothing", "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<CodePoint> point = decodeUtf8(c.text, 0);
        // ASSERT rather than EXPECT: if the decoder returned a value where the table expects none,
        // the dereference of c.value below would be invalid, so a mismatch ends the test here.
        ASSERT_EQ(point.has_value(), c.value.has_value());
        if (point) {
            EXPECT_EQ(point->value, *c.value);
            EXPECT_EQ(point->length, c.length);
        }
    }
}

TEST(DecodeUtf8, ReadsFromTheGivenByteAndNotPastTheEnd) {
    const std::string text = "a\xE2\x82\xAC";
    EXPECT_EQ(decodeUtf8(text, 1)->value, U'€');
    EXPECT_FALSE(decodeUtf8(text, 2)) << "the middle of a sequence";
    EXPECT_FALSE(decodeUtf8(text, 4));
    // From offset 1, the three-byte view holds only two bytes of the three-byte sequence, so the
    // decoder must report it cut off instead of reading the fourth byte of text.
    EXPECT_FALSE(decodeUtf8(std::string_view(text).substr(0, 3), 1)) << "the view ends inside the sequence";
}

}  // namespace
