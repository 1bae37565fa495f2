#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// One code point of UTF-8 text and how many bytes it took.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

// The code point that starts at byte `at` of `text`, when the bytes there are
// well-formed UTF-8: not cut off, not an overlong form, not a surrogate, not
// past U+10FFFF. Nothing otherwise.
std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t at);
