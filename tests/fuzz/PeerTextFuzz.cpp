// Text read from a peer of the agent socket is repaired into UTF-8 before it
// is split into a command and logged. Whatever the bytes: the result is
// well-formed UTF-8, well-formed input comes back unchanged, a second repair
// changes nothing, and no ASCII byte is lost or added, so a repair can never
// hide or invent the space and line feed that delimit a request.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/sudo/Utf8.h"

namespace {

// Decodes code point by code point, independently of the repair's own table.
bool wellFormed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string asciiOf(std::string_view text) {
    std::string ascii;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
    return ascii;
}

void fail(const char* what) {
    std::fprintf(stderr, "repairUtf8: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = repairUtf8(bytes);
    if (!wellFormed(text)) fail("the result is not well-formed UTF-8");
    if (wellFormed(bytes) && text != bytes) fail("well-formed input was changed");
    if (repairUtf8(text) != text) fail("a second repair changed the text");
    if (asciiOf(text) != asciiOf(bytes)) fail("ASCII bytes were lost or added");
    return 0;
}
