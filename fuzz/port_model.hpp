// The port rule the fuzz targets' models read text with, written apart from
// the code they check: 1 to 5 ASCII digits, of value at most 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

inline std::optional<std::uint16_t> port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
