#include "app/sudo/Utf8.h"

#include <cstddef>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
    std::size_t length;       // of the whole sequence; 0 for a byte that never starts one
    unsigned char low, high;  // range of the second byte
};

Lead leadOf(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            text.push_back(bytes[i++]);
            continue;
        }
        const Lead lead = leadOf(byte);
        std::size_t good = 1;  // bytes of the sequence that are well formed so far
        if (lead.length > 0) {
            while (good < lead.length && i + good < bytes.size()) {
                const auto next = static_cast<unsigned char>(bytes[i + good]);
                const bool fits = good == 1 ? next >= lead.low && next <= lead.high : next >= 0x80 && next <= 0xBF;
                if (!fits) break;
                ++good;
            }
        }
        if (lead.length > 0 && good == lead.length) {
            text.append(bytes.substr(i, good));
        } else {
            text.append(kReplacement);
        }
        i += good;
    }
    return text;
}
