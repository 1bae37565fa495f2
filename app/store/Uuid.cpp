/*
 * Makes, reads and prints the 16-byte identifiers declared in Uuid.h. One table of hyphen
 * positions drives both parse and text, so the two always agree on the 36-character layout. random
 * fills the bytes from the system's random device and then fixes the version and variant bits.
 */
#include "app/store/Uuid.h"

#include <random>

namespace {

// 32 hex digits plus 4 hyphens make 36 characters; the hyphens sit at indexes 8, 13, 18 and 23.
constexpr std::array<bool, 36> hyphenAt = [] {
    std::array<bool, 36> at{};
    at[8] = at[13] = at[18] = at[23] = true;
    return at;
}();

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    // The device is the system's entropy source; identifiers must not repeat
    // across processes started in the same instant.
    std::random_device device;
    Uuid uuid;
    // Each draw supplies four bytes, lowest first, so four draws fill the 16 bytes.
    for (std::size_t i = 0; i < uuid.bytes_.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t k = 0; k < 4; ++k) uuid.bytes_[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // The high nibble of byte 6 becomes 4, for example 0xA7 to 0x47. The top two bits of byte 8
    // become 10, for example 0xFF to 0xBF.
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != hyphenAt.size()) return std::nullopt;
    Uuid uuid;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenAt[i]) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        std::uint8_t& byte = uuid.bytes_[nibble / 2];
        // An even nibble sets the high half and clears the low half; the odd one that follows ORs
        // in the low half. So "3f" gives 0x30, then 0x3F.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return uuid;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(hyphenAt.size());
    std::size_t nibble = 0;
    for (bool hyphen : hyphenAt) {
        if (hyphen) {
            text += '-';
            continue;
        }
        const std::uint8_t byte = bytes_[nibble / 2];
        text += digits[nibble % 2 == 0 ? byte >> 4 : byte & 0x0F];
        ++nibble;
    }
    return text;
}
