// HTTP dates, written by hand: no locale, no gmtime, no tz database.
//
// Formatting always writes the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
// Parsing accepts the three forms a recipient must read: IMF-fixdate,
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit
// year read by the 50-year rule) and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Names are case-sensitive, every field has
// its fixed width, and impossible dates are refused: a day that the month
// does not have, an hour above 23, a minute above 59, a second above 59
// except the leap second 23:59:60 (read as the first second of the next
// day), or a day name that is not the weekday of that date.
//
// Times are whole seconds since the Unix epoch (signed: parsed dates may lie
// before it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// Length of an IMF-fixdate text.
inline constexpr std::size_t kHttpDateLength = 29;

// The earliest and latest times that an IMF-fixdate can express here:
// 1970-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kHttpDateMinSecs = 0;
inline constexpr std::int64_t kHttpDateMaxSecs = 253402300799;

// Fixed-size IMF-fixdate text, formatted without allocating.
struct HttpDateText {
    std::array<char, kHttpDateLength> bytes{};
    std::string_view view() const noexcept { return {bytes.data(), bytes.size()}; }
    std::string to_string() const { return std::string(view()); }
};

// IMF-fixdate of a Unix time; none outside [kHttpDateMinSecs, kHttpDateMaxSecs].
std::optional<HttpDateText> format_http_date(std::int64_t unix_secs) noexcept;
// The same for a clock reading, truncated to the whole second at or before it.
std::optional<HttpDateText> format_http_date(std::chrono::system_clock::time_point t) noexcept;

// Parses any of the three forms. RFC 850 two-digit years are placed relative
// to now_unix_secs: a date that would lie more than 50 years after it is
// read as the latest earlier year with the same last two digits.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_secs) noexcept;
// The same, relative to the system clock.
std::optional<std::int64_t> parse_http_date(std::string_view text) noexcept;

// Civil date helpers (proleptic Gregorian, UTC).
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..31
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59
    unsigned weekday = 4; // 0 = Sunday .. 6 = Saturday
    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};
CivilTime civil_from_unix(std::int64_t unix_secs) noexcept;
// Seconds since the epoch of a civil time (its weekday is not read); meant
// for years of at most a few digits.
std::int64_t unix_from_civil(const CivilTime& t) noexcept;

}  // namespace tarnwick::http
