/*
 * Converts and combines spans held as whole seconds plus nanoseconds, with results that would pass
 * either end of the range clamped rather than wrapped; only the conversion from a float refuses
 * its input. The arithmetic relies on nanos staying below one billion, and each carry or borrow
 * restores that. Deadlines go through the chrono conversion first, so they are clamped twice: to
 * the nanosecond type, then to the clock.
 */
#include "base/duration.hpp"

#include <cmath>
#include <limits>

#include "base/decimal.hpp"

namespace tarnwick {

std::optional<Duration> Duration::from_secs_f64(double s) noexcept {
    // Written as !(s >= 0.0) so that NaN, which fails every comparison, is refused too. The upper
    // bound is 2^64, the first double too large for the cast below.
    if (!(s >= 0.0) || !std::isfinite(s) || s >= 18446744073709551616.0) return std::nullopt;
    double whole = std::floor(s);
    auto secs = static_cast<std::uint64_t>(whole);
    auto nanos = static_cast<std::uint64_t>(std::llround((s - whole) * 1e9));
    // Rounding can reach a full second: 1.9999999999 gives nanos = 1'000'000'000, carried here to
    // {2, 0}.
    if (nanos >= 1'000'000'000) {
        if (secs == UINT64_MAX) return std::nullopt;
        secs += 1;
        nanos -= 1'000'000'000;
    }
    return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t Duration::as_millis_saturating() const noexcept {
    return tarnwick::saturating_add(saturating_mul(secs, 1000), nanos / 1'000'000);
}

std::chrono::nanoseconds Duration::to_chrono_saturating() const noexcept {
    using rep = std::chrono::nanoseconds::rep;
    constexpr auto max = std::numeric_limits<rep>::max();
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(max) / 1'000'000'000;
    if (secs > max_secs) return std::chrono::nanoseconds(max);
    const std::uint64_t total = secs * 1'000'000'000 + nanos;
    // At max_secs (9223372036) the sum still fits 64 unsigned bits, but nanos above 854'775'807
    // pass the signed maximum.
    if (total > static_cast<std::uint64_t>(max)) return std::chrono::nanoseconds(max);
    return std::chrono::nanoseconds(static_cast<rep>(total));
}

Duration Duration::saturating_add(Duration o) const noexcept {
    std::uint64_t s = tarnwick::saturating_add(secs, o.secs);
    std::uint32_t n = nanos + o.nanos;
    if (n >= 1'000'000'000) {
        if (s == UINT64_MAX) return max();
        s += 1;
        n -= 1'000'000'000;
    }
    return {s, n};
}

Duration Duration::saturating_sub(Duration o) const noexcept {
    // Past this line secs >= o.secs, and strictly greater when nanos < o.nanos, so the borrow
    // below cannot wrap: {5, 200'000'000} - {3, 700'000'000} gives {1, 500'000'000}.
    if (*this <= o) return {};
    std::uint64_t s = secs - o.secs;
    std::uint32_t n;
    if (nanos >= o.nanos) {
        n = nanos - o.nanos;
    } else {
        s -= 1;
        n = nanos + 1'000'000'000 - o.nanos;
    }
    return {s, n};
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, Duration d) noexcept {
    using tp = std::chrono::steady_clock::time_point;
    using dur = tp::duration;
    const auto span = std::chrono::duration_cast<dur>(d.to_chrono_saturating());
    const auto room = tp::max() - now;
    // Compared with the room left, because now + span could itself overflow.
    if (span >= room) return tp::max();
    return now + span;
}

}  // namespace tarnwick
