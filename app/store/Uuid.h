#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A 128-bit identifier in its usual text form: 36 characters, hyphens after
// the 8th, 12th, 16th and 20th hex digit. Written in upper case; read in any
// case, so files edited by hand or written by other tools still match.
class Uuid {
public:
    // A fresh random (version 4) identifier.
    static Uuid random();
    // Nothing unless `text` is exactly the 36-character form.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;

    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};
