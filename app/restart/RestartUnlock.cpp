#include "app/restart/RestartUnlock.h"

#include <charconv>
#include <cstdint>

namespace RestartUnlock {

std::optional<std::uint32_t> markerUser(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool answeredOK(std::string_view answer) { return answer.substr(0, 2) == "OK"; }

}  // namespace RestartUnlock
