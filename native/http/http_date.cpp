/*
 * Converts between Unix seconds and HTTP date text by integer calendar arithmetic. Parsing picks a
 * form by the fourth character, cuts the text into Pieces, which fill() turns into Fields, and
 * leaves range and weekday checks to to_unix(), once a two-digit year has its century. Formatting
 * goes through civil_from_unix() and keeps its last text per thread.
 */
#include "http/http_date.hpp"

#include <tuple>

#include "base/ascii.hpp"

namespace tarnwick::http {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecsPerDay = 86400;

// Rounds down for a positive b, where / rounds toward zero: -1 / 86400 is 0, but the day before
// the epoch must be -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so a leap day is the last day of its year. An era is 400
    // years, or 146097 days; 719468 moves day 0 from 0000-03-01 to 1970-01-01. For 2000-03-01, era
    // is 5 and doe is 0: 5 * 146097 - 719468 = 11017.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// z % 7 lies in -6..6, so adding 11 (4 for Thursday plus 7) keeps the sum positive: day -1 gives
// 10 % 7 = 3, a Wednesday.
constexpr unsigned weekday_from_days(std::int64_t z) noexcept {
    return static_cast<unsigned>(((z % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

constexpr bool is_leap_year(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap_year(y)) ? 29 : kDays[m - 1];
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(weekday_from_days(0) == 4);
static_assert(weekday_from_days(-1) == 3);

// A fixed-width field of ASCII digits.
std::optional<unsigned> digits(std::string_view s) noexcept {
    unsigned v = 0;
    for (char c : s) {
        const unsigned char b = ascii::byte(c);
        if (!ascii::is_digit(b)) return std::nullopt;
        v = v * 10 + (b - '0');
    }
    return v;
}

template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names, std::string_view s) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<unsigned>(i);
    return std::nullopt;
}

struct Fields {
    unsigned weekday = 0;
    std::int64_t year = 0;
    unsigned month = 0;  // 1..12
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// "HH:MM:SS"
bool parse_time_of_day(std::string_view s, Fields& f) noexcept {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    auto h = digits(s.substr(0, 2));
    auto m = digits(s.substr(3, 2));
    auto sec = digits(s.substr(6, 2));
    if (!h || !m || !sec) return false;
    // Only the shape is checked here: "99:99:99" passes, and to_unix() refuses it.
    f.hour = *h;
    f.minute = *m;
    f.second = *sec;
    return true;
}

// The fields common to the three forms, cut out of the text by each form.
struct Pieces {
    std::optional<unsigned> weekday;
    std::string_view day;
    std::string_view month;
    std::string_view year;
    std::string_view time;
};

bool fill(const Pieces& p, Fields& f) noexcept {
    auto day = digits(p.day);
    auto month = index_of(kMonths, p.month);
    auto year = digits(p.year);
    if (!p.weekday || p.day.empty() || !day || !month || !year) return false;
    f.weekday = *p.weekday;
    f.day = *day;
    f.month = *month + 1;
    f.year = *year;
    return parse_time_of_day(p.time, f);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_imf_fixdate(std::string_view s, Fields& f) noexcept {
    // The length test comes first: it keeps each fixed offset below in range, and substr() past
    // the end would throw out of a noexcept function.
    if (s.size() != kHttpDateLength || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s.substr(25) != " GMT")
        return false;
    return fill({index_of(kShortDays, s.substr(0, 3)), s.substr(5, 2), s.substr(8, 3), s.substr(12, 4),
                 s.substr(17, 8)},
                f);
}

// "Sun Nov  6 08:49:37 1994" (the day may also be written with two digits)
bool parse_asctime(std::string_view s, Fields& f) noexcept {
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    const std::string_view day = s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2);
    return fill({index_of(kShortDays, s.substr(0, 3)), day, s.substr(4, 3), s.substr(20, 4), s.substr(11, 8)}, f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is left as its two digits.
bool parse_rfc850(std::string_view s, Fields& f) noexcept {
    // Long day names differ in length, so the offsets count from the comma; from there the text
    // must have exactly 24 characters.
    const std::size_t comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view rest = s.substr(comma);  // ", 06-Nov-94 08:49:37 GMT"
    if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
        rest.substr(20) != " GMT")
        return false;
    return fill({index_of(kLongDays, s.substr(0, comma)), rest.substr(2, 2), rest.substr(5, 3), rest.substr(9, 2),
                 rest.substr(12, 8)},
                f);
}

// Lexicographic order of the calendar fields (weekday not read).
bool later_than(const Fields& a, const CivilTime& b) noexcept {
    auto key_a = std::tuple(a.year, a.month, a.day, a.hour, a.minute, a.second);
    auto key_b = std::tuple(b.year, b.month, b.day, b.hour, b.minute, b.second);
    return key_a > key_b;
}

// Validates the fields and converts them; none for an impossible date.
std::optional<std::int64_t> to_unix(const Fields& f) noexcept {
    // The month is tested first because days_in_month() indexes its table by it.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
    if (f.hour > 23 || f.minute > 59) return std::nullopt;
    // A second of 60 exists only as a leap second, at the end of a day.
    if (f.second > 60 || (f.second == 60 && (f.hour != 23 || f.minute != 59))) return std::nullopt;
    const std::int64_t days = days_from_civil(f.year, f.month, f.day);
    if (weekday_from_days(days) != f.weekday) return std::nullopt;
    // 23:59:60 adds 82800 + 3540 + 60 = 86400, exactly one day.
    return days * kSecsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

void put2(char* out, unsigned v) noexcept {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

CivilTime civil_from_unix(std::int64_t unix_secs) noexcept {
    // Flooring keeps secs_of_day in 0..86399 before the epoch too: -1 gives day -1 and 86399,
    // which is 23:59:59.
    const std::int64_t z = floor_div(unix_secs, kSecsPerDay);
    const std::int64_t secs_of_day = unix_secs - z * kSecsPerDay;
    CivilTime t;
    t.hour = static_cast<unsigned>(secs_of_day / 3600);
    t.minute = static_cast<unsigned>(secs_of_day / 60 % 60);
    t.second = static_cast<unsigned>(secs_of_day % 60);
    t.weekday = weekday_from_days(z);

    const std::int64_t zz = z + 719468;
    const std::int64_t era = floor_div(zz, 146097);
    const auto doe = static_cast<unsigned>(zz - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 keeps a leap day in its own
    // year: doe 1460 gives (1460 - 1) / 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11). A doy of 31 gives (155 + 2) / 153 = 1,
    // April, and the day 31 - 31 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    t.day = doy - (153 * mp + 2) / 5 + 1;
    t.month = mp < 10 ? mp + 3 : mp - 9;
    t.year = static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2 ? 1 : 0);
    return t;
}

std::int64_t unix_from_civil(const CivilTime& t) noexcept {
    return days_from_civil(t.year, t.month, t.day) * kSecsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

std::optional<HttpDateText> format_http_date(std::int64_t unix_secs) noexcept {
    // The bounds also keep the year to four digits, which the two put2() calls for it need.
    if (unix_secs < kHttpDateMinSecs || unix_secs > kHttpDateMaxSecs) return std::nullopt;
    // Every file response carries its file's time: the last text made on
    // this thread is kept, so a file served again formats nothing.
    thread_local struct {
        bool known = false;
        std::int64_t secs = 0;
        HttpDateText text;
    } last;
    // The known flag is needed because 0 is a valid time and would match the initial secs. The
    // return copies the text, so a later call cannot change what the caller holds.
    if (last.known && last.secs == unix_secs) return last.text;
    const CivilTime t = civil_from_unix(unix_secs);
    HttpDateText& out = last.text;
    char* p = out.bytes.data();
    // Moves p itself, while put2() leaves that to the caller. The pieces add up to 29 bytes, the
    // whole array.
    const auto put = [&p](std::string_view s) {
        for (char c : s) *p++ = c;
    };
    put(kShortDays[t.weekday]);
    put(", ");
    put2(p, t.day);
    p += 2;
    *p++ = ' ';
    put(kMonths[t.month - 1]);
    *p++ = ' ';
    const auto year = static_cast<unsigned>(t.year);
    put2(p, year / 100);
    put2(p + 2, year % 100);
    p += 4;
    *p++ = ' ';
    put2(p, t.hour);
    p[2] = ':';
    put2(p + 3, t.minute);
    p[5] = ':';
    put2(p + 6, t.second);
    p += 8;
    put(" GMT");
    last.secs = unix_secs;
    last.known = true;
    return out;
}

std::optional<HttpDateText> format_http_date(std::chrono::system_clock::time_point t) noexcept {
    // A cast toward zero would turn -1 ms into the epoch; floor gives -1, which is refused.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return format_http_date(static_cast<std::int64_t>(secs));
}

std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_secs) noexcept {
    Fields f;
    // Long day names have a letter in fourth place, so neither test matches them. A form once
    // chosen is final: no other is tried.
    if (text.size() >= 4 && text[3] == ',') {
        if (!parse_imf_fixdate(text, f)) return std::nullopt;
    } else if (text.size() >= 4 && text[3] == ' ') {
        if (!parse_asctime(text, f)) return std::nullopt;
    } else {
        if (!parse_rfc850(text, f)) return std::nullopt;
        const CivilTime now = civil_from_unix(now_unix_secs);
        // Puts the two digits in the century of now: with now in 2026, 94 becomes 94 + 2026 - 26 =
        // 2094. That is past 2076, so 100 is taken off: 1994.
        f.year += now.year - (now.year % 100 + 100) % 100;
        // May name a day that does not exist, such as 29 February 2074; it is only compared, never
        // converted.
        CivilTime horizon = now;
        horizon.year += 50;
        if (later_than(f, horizon)) f.year -= 100;
    }
    return to_unix(f);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) noexcept {
    // Read on every call, though only the RFC 850 form uses it.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return parse_http_date(text, static_cast<std::int64_t>(now.count()));
}

}  // namespace tarnwick::http
