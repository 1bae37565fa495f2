/*
 * Decodes one UTF-8 sequence. The lead byte sets the length and supplies the first payload bits,
 * and each continuation byte adds six more bits. The result is refused when it is overlong, a
 * surrogate or above U+10FFFF.
 */
#include "app/core/Utf8.h"

std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    CodePoint point;
    if (lead < 0x80) {
        point = {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        point = {static_cast<char32_t>(lead & 0x1F), 2};
    } else if ((lead & 0xF0) == 0xE0) {
        point = {static_cast<char32_t>(lead & 0x0F), 3};
    } else if ((lead & 0xF8) == 0xF0) {
        point = {static_cast<char32_t>(lead & 0x07), 4};
    } else {
        return std::nullopt;
    }
    if (point.length > text.size() - at) return std::nullopt;
    for (std::size_t k = 1; k < point.length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        point.value = (point.value << 6) | (next & 0x3F);
    }
    // The table is indexed by length. For example, C0 80 decodes to 0 in two bytes, which is below
    // 0x80, so it is refused as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point.value < smallest[point.length] || point.value > 0x10FFFF ||
        (point.value >= 0xD800 && point.value <= 0xDFFF))
        return std::nullopt;
    return point;
}
