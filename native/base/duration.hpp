// Duration{secs, nanos}: configuration time spans. Any span, however large,
// converts to a steady_clock deadline by saturating: a huge value means "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // always < 1'000'000'000

    static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    static constexpr Duration from_micros(std::uint64_t us) noexcept {
        return {us / 1'000'000, static_cast<std::uint32_t>((us % 1'000'000) * 1000)};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    // Seconds as a float; nullopt for a negative, NaN or unrepresentable value.
    static std::optional<Duration> from_secs_f64(double s) noexcept;

    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
    double as_secs_f64() const noexcept { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
    // Whole milliseconds, saturating.
    std::uint64_t as_millis_saturating() const noexcept;
    // Saturates at the largest std::chrono::nanoseconds.
    std::chrono::nanoseconds to_chrono_saturating() const noexcept;

    Duration saturating_add(Duration other) const noexcept;
    // Zero when other is longer.
    Duration saturating_sub(Duration other) const noexcept;
    static constexpr Duration max() noexcept { return {UINT64_MAX, 999'999'999}; }

    friend constexpr auto operator<=>(const Duration&, const Duration&) noexcept = default;
};

// now + d, saturating at the largest representable steady_clock time point.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, Duration d) noexcept;
inline std::chrono::steady_clock::time_point deadline_after(Duration d) noexcept {
    return deadline_after(std::chrono::steady_clock::now(), d);
}

}  // namespace tarnwick
