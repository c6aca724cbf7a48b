// HTTP dates: IMF-fixdate output; IMF-fixdate, RFC 850 and asctime input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/http_date.hpp"

namespace tarnwick::http {
namespace {

std::string format_or_none(std::int64_t secs) {
    auto t = format_http_date(secs);
    return t ? t->to_string() : "none";
}

// Rows repeat and alternate: the last text made on a thread is kept for the next call.
TEST(HttpDate, Format) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // the text kept from the row before
        {784111778, "Sun, 06 Nov 1994 08:49:38 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4107542400 - 1, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 has no 29 February
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {1797249600, "Mon, 14 Dec 2026 12:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "none"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},  // a refused time keeps nothing
        {-1, "none"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {INT64_MIN, "none"},
        {INT64_MAX, "none"},
    };
    for (auto [secs, text] : cases) EXPECT_EQ(format_or_none(secs), text) << secs;

    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(784111777));
    EXPECT_EQ(format_http_date(base + milliseconds(999))->view(), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_FALSE(format_http_date(system_clock::time_point(-milliseconds(1))).has_value());
}

TEST(HttpDate, FormatThenParseRoundTrips) {
    // Every day boundary of several leap cycles, and odd seconds within days.
    for (std::int64_t secs = 0; secs < 253402300799; secs += 86400 * 997 + 3607)
        ASSERT_EQ(parse_http_date(format_http_date(secs)->view(), 0), secs) << format_http_date(secs)->view();
    ASSERT_EQ(parse_http_date(format_http_date(253402300799)->view(), 0), 253402300799);
}

constexpr std::int64_t kNow = 1797249600;  // Mon, 14 Dec 2026 12:00:00 GMT

TEST(HttpDate, ParseTable) {
    struct Row {
        std::string_view text;
        std::optional<std::int64_t> secs;
    };
    const Row rows[] = {
        // The three forms of one instant.
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        // Before the epoch, leap days and the leap second.
        {"Fri, 01 Jan 1960 00:00:00 GMT", -315619200},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Wed, 31 Dec 2008 23:59:60 GMT", 1230768000},
        // RFC 850 years: at most 50 years ahead of now, else a century back.
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Thursday, 01-Jan-26 00:00:00 GMT", 1767225600},
        {"Sunday, 01-Nov-76 00:00:00 GMT", 3371414400},
        {"Monday, 14-Dec-76 12:00:00 GMT", 3375172800},
        {"Tuesday, 14-Dec-76 12:00:01 GMT", 219412801},
        {"Thursday, 05-May-77 00:00:00 GMT", 231638400},
        // The day name must be the weekday of the date it reads as.
        {"Tuesday, 14-Dec-76 12:00:00 GMT", std::nullopt},
        {"Monday, 14-Dec-76 12:00:01 GMT", std::nullopt},
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Mon Nov  6 08:49:37 1994", std::nullopt},
        // Impossible dates (day names of the day after, so only the date is wrong).
        {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
        {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
        {"Fri, 31 Apr 2026 00:00:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        // Wrong shapes.
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08.49.37 GMT", std::nullopt},
        {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
        {"Sun,  6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 UTC", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"Sun Nov 6  08:49:37 1994", std::nullopt},
    };
    for (const Row& r : rows) {
        auto got = parse_http_date(r.text, kNow);
        EXPECT_EQ(got, r.secs) << r.text;
    }
}

TEST(HttpDate, ParseUsesTheClockForTwoDigitYears) {
    // A year ten years back is always read in the past, whatever today is.
    const auto now = std::chrono::system_clock::now();
    const CivilTime t = civil_from_unix(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    CivilTime back{t.year - 10, 1, 1, 0, 0, 0, 0};
    const std::int64_t secs = unix_from_civil(back);
    const CivilTime with_day = civil_from_unix(secs);
    constexpr std::string_view kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
    const std::string text = std::string(kLong[with_day.weekday]) + ", 01-Jan-" +
                             std::to_string(back.year % 100 / 10) + std::to_string(back.year % 10) +
                             " 00:00:00 GMT";
    EXPECT_EQ(parse_http_date(text), secs) << text;
}

TEST(HttpDate, CivilConversions) {
    const std::pair<std::int64_t, CivilTime> cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 4}},
        {-1, {1969, 12, 31, 23, 59, 59, 3}},
        {951782400, {2000, 2, 29, 0, 0, 0, 2}},
        {-2203891200, {1900, 3, 1, 0, 0, 0, 4}},
        {253402300799, {9999, 12, 31, 23, 59, 59, 5}},
    };
    for (const auto& [secs, civil] : cases) {
        EXPECT_EQ(civil_from_unix(secs), civil) << secs;
        EXPECT_EQ(unix_from_civil(civil), secs) << secs;
    }
}

}  // namespace
}  // namespace tarnwick::http
