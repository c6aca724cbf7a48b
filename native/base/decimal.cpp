#include "base/decimal.hpp"

#include "base/ascii.hpp"

namespace tarnwick {

Result<std::uint64_t, DecimalError> parse_decimal_max(std::string_view s, std::uint64_t max,
                                                      std::size_t max_digits) noexcept {
    if (s.empty()) return Err{DecimalError::Empty};
    for (char c : s)
        if (!ascii::is_digit(ascii::byte(c))) return Err{DecimalError::InvalidDigit};
    if (max_digits != 0 && s.size() > max_digits) return Err{DecimalError::TooManyDigits};
    // v * 10 + d <= max exactly when v < max / 10, or v == max / 10 and
    // d <= max % 10: one division for the whole text, not one per digit.
    const std::uint64_t limit = max / 10;
    const std::uint64_t last = max % 10;
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > limit || (v == limit && d > last)) return Err{DecimalError::Overflow};
        v = v * 10 + d;
    }
    return v;
}

Result<std::uint64_t, DecimalError> parse_decimal_u64(std::string_view s, std::size_t max_digits) noexcept {
    return parse_decimal_max(s, std::numeric_limits<std::uint64_t>::max(), max_digits);
}

}  // namespace tarnwick
