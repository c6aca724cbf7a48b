// Hand-written decimal parsers: ASCII digits only (no sign, no spaces, no
// "+"), overflow refused, with an optional cap on the number of digits.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick {

enum class DecimalError {
    Empty,          // no digits at all
    InvalidDigit,   // a byte that is not 0-9
    TooManyDigits,  // more digits than the cap allows
    Overflow,       // the value does not fit the target type
};

// max_digits == 0 means no cap. Leading zeros count as digits.
Result<std::uint64_t, DecimalError> parse_decimal_u64(std::string_view s, std::size_t max_digits = 0) noexcept;
Result<std::uint64_t, DecimalError> parse_decimal_max(std::string_view s, std::uint64_t max,
                                                      std::size_t max_digits = 0) noexcept;

template <class T>
Result<T, DecimalError> parse_decimal(std::string_view s, std::size_t max_digits = 0) noexcept {
    static_assert(std::is_unsigned_v<T>);
    auto r = parse_decimal_max(s, std::numeric_limits<T>::max(), max_digits);
    if (!r) return Err{r.error()};
    return static_cast<T>(r.value());
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return (a > std::numeric_limits<std::uint64_t>::max() - b) ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace tarnwick
