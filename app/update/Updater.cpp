#include "app/update/Updater.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

// A signed 32-bit decimal with an optional sign and nothing else.
std::optional<std::int32_t> parsePid(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

bool Updater::waitForOldVersionIfUpdating(const std::vector<std::string>& args, const std::function<bool(int)>& exists,
                                          const std::function<void()>& pause) {
    const auto flag = std::find(args.begin(), args.end(), "--after-update");
    if (flag == args.end() || flag + 1 == args.end()) return false;
    const std::optional<std::int32_t> pid = parsePid(*(flag + 1));
    if (!pid) return false;
    for (int probe = 0; probe < 100 && exists(*pid); ++probe) pause();
    return true;
}
