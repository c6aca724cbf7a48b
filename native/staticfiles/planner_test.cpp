/*
 * Checks how a file's size and modification time, together with a request's conditional and range
 * headers, become a response plan of status, headers and body. Each test feeds hand-built `struct
 * stat` values straight to the planner, so no file is opened. The two small parts, tag text and
 * range numbers, are tested on their own, then whole plans are tested through tables of cases. The
 * tables share one ten-byte file whose tag and dates are written out as constants, so its size,
 * time and those texts must change together.
 */
#include "staticfiles/planner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnwick::staticfiles {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds the status of a regular file in memory. The time is stored unchecked, so a caller can
// pass nanoseconds no real clock would give, such as -1 or 1'000'000'000, to reach the planner's
// handling of invalid times.
struct stat file_status(std::int64_t size, std::int64_t secs, long nanos) {
    // Zeroed first, so the fields not set below hold fixed values instead of stack garbage.
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = size;
    st.st_mtim.tv_sec = secs;
    st.st_mtim.tv_nsec = nanos;
    return st;
}

// Sun, 06 Nov 1994 08:49:37 GMT, plus half a second.
constexpr std::int64_t kMtime = 784111777;
// The half second matters: a date header carries whole seconds only. If-Modified-Since with kDate
// must still give 304, and If-Unmodified-Since with kDate must give 200, which holds only when the
// fraction is left out of the comparison.
const struct stat kTen = file_status(10, kMtime, 500'000'000);
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kDateBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kDateAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// Must agree with kTen: size 10, then kMtime, then the nanoseconds, joined by dashes. The W/
// prefix makes it a weak tag, which is why If-Match and If-Range never accept it in the tables
// below.
constexpr const char* kTag = "W/\"10-784111777-500000000\"";

// Times before the epoch are written as a signed magnitude. A stat time of -2 s plus 1 ns is
// -1.999999999 s, so its text is -1 and 999999999, and -1 s plus half a second becomes -0 and
// 500000000. The minimum second count has a magnitude that does not fit a signed 64-bit integer,
// so plain negation would overflow there.
TEST(Etag, Texts) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t size, secs;
        long nanos;
        // Empty when the nanoseconds fall outside 0 to 999999999: such a time gets no tag at all.
        std::optional<std::string> tag;
    } cases[] = {
        {12, 3, 5, "W/\"12-3-5\""},
        {12, -3, 0, "W/\"12--3-0\""},
        {0, -1, 500'000'000, "W/\"0--0-500000000\""},
        {1, -2, 1, "W/\"1--1-999999999\""},
        {7, kMin, 0, "W/\"7--9223372036854775808-0\""},
        {7, kMin, 1, "W/\"7--9223372036854775807-999999999\""},
        {0, 0, 0, "W/\"0-0-0\""},
        {5, 1, 1'000'000'000, std::nullopt},
        {5, 1, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planner::generate_etag(file_status(c.size, c.secs, c.nanos)), c.tag) << c.secs << " " << c.nanos;
    }
}

// Only plain decimal digits are accepted, with no sign, space or trailing text. Leading zeros do
// not count towards overflow, so a limit on the text's length would wrongly reject the long row.
// One past the 64-bit maximum fails instead of wrapping or saturating.
TEST(RangeNumber, Parse) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"000000000000000000000018446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(planner::parse_range_number(c.text), c.value) << c.text;
}

// Status, content-range and body of a GET with one Range value.
struct RangeCase {
    std::string_view range;
    std::uint16_t status;
    // Empty means the header must be absent, not present with an empty value.
    std::optional<std::string> content_range;
    // Both ends of a FileRange are inclusive: {7, 9} is three bytes.
    PlanBody body;
};

// Plans a GET for each row with Range as the sole request header, so no condition can interfere.
// EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed range
// tells which row failed.
void check_ranges(const struct stat& st, std::initializer_list<RangeCase> cases) {
    for (const auto& c : cases) {
        const auto plan = planner::plan_response(false, st, "text/plain", {.range = c.range});
        EXPECT_EQ(plan.status, c.status) << c.range;
        EXPECT_EQ(plan.header("content-range"), c.content_range) << c.range;
        EXPECT_EQ(plan.body, c.body) << c.range;
    }
}

// A suffix counts back from the end: "-3" of 10 bytes starts at 10 - 3 = 7, and "-20" is cut to
// start at 0. An end past the file is cut to 9, but a start at or past 10 gives 416, as does a
// suffix of zero. Malformed, reversed, multiple or foreign-unit ranges are ignored and the whole
// file is sent. A number too large for 64 bits counts as malformed, hence 200 and not 416.
TEST(Range, OnTenBytes) {
    const PlanBody full = PlanBody::FileFull{};
    check_ranges(kTen, {
                           {"bytes=0-0", 206, "bytes 0-0/10", PlanBody::FileRange{0, 0}},
                           {"bytes=0-", 206, "bytes 0-9/10", PlanBody::FileRange{0, 9}},
                           {"bytes=-10", 206, "bytes 0-9/10", PlanBody::FileRange{0, 9}},
                           {"bytes=-20", 206, "bytes 0-9/10", PlanBody::FileRange{0, 9}},
                           {"bytes=-3", 206, "bytes 7-9/10", PlanBody::FileRange{7, 9}},
                           {"bytes=0-99", 206, "bytes 0-9/10", PlanBody::FileRange{0, 9}},
                           {"bytes=9-9", 206, "bytes 9-9/10", PlanBody::FileRange{9, 9}},
                           {"bytes=2-18446744073709551615", 206, "bytes 2-9/10", PlanBody::FileRange{2, 9}},
                           {"  bytes= 3-4 ", 206, "bytes 3-4/10", PlanBody::FileRange{3, 4}},
                           {"bytes=10-", 416, "bytes */10", PlanBody::Empty{}},
                           {"bytes=10-20", 416, "bytes */10", PlanBody::Empty{}},
                           {"bytes=-0", 416, "bytes */10", PlanBody::Empty{}},
                           {"bytes=5-3", 200, std::nullopt, full},
                           {"bytes=x-1", 200, std::nullopt, full},
                           {"bytes=1-x", 200, std::nullopt, full},
                           {"bytes=1", 200, std::nullopt, full},
                           {"bytes=", 200, std::nullopt, full},
                           {"bytes=-", 200, std::nullopt, full},
                           {"bytes=--1", 200, std::nullopt, full},
                           {"bytes=18446744073709551616-", 200, std::nullopt, full},
                           {"bytes=0-1,2-3", 200, std::nullopt, full},
                           {"Bytes=0-1", 200, std::nullopt, full},
                           {"items=0-1", 200, std::nullopt, full},
                       });
}

// With no bytes to serve, a single range is unsatisfiable even when its numbers are unreadable:
// "bytes=abc" gives 416 here, while "bytes=x-1" on ten bytes gives 200. A list, an empty set or
// another unit is still ignored before the size matters.
TEST(Range, OnEmptyFile) {
    const PlanBody full = PlanBody::FileFull{};
    check_ranges(file_status(0, kMtime, 0), {
                                                {"bytes=0-0", 416, "bytes */0", PlanBody::Empty{}},
                                                {"bytes=abc", 416, "bytes */0", PlanBody::Empty{}},
                                                {"bytes=-5", 416, "bytes */0", PlanBody::Empty{}},
                                                {"bytes=0-1,2-3", 200, std::nullopt, full},
                                                {"bytes=", 200, std::nullopt, full},
                                                {"items=0-0", 200, std::nullopt, full},
                                            });
}

// Headers are compared as a vector, so their order and any duplicates count, not just their
// presence. Bytes 2-5 have length 5 - 2 + 1 = 4. The 304 row carries just the validators, without
// a content-length, and the 412 and 416 rows carry no validators.
TEST(Plan, HeaderListsByOutcome) {
    const Headers validators = {{"last-modified", kDate}, {"etag", kTag}};
    struct Case {
        const char* name;
        // Designated initializers must follow the struct's declaration order, so a new row has to
        // name its fields in the order used here.
        ConditionalHeaders headers;
        std::uint16_t status;
        Headers expected;
        PlanBody body;
    } cases[] = {
        {"200",
         {},
         200,
         {{"content-length", "10"},
          {"content-type", "text/plain"},
          {"accept-ranges", "bytes"},
          {"x-content-type-options", "nosniff"},
          {"last-modified", kDate},
          {"etag", kTag}},
         PlanBody::FileFull{}},
        {"206",
         {.range = "bytes=2-5"},
         206,
         {{"content-length", "4"},
          {"content-type", "text/plain"},
          {"accept-ranges", "bytes"},
          {"content-range", "bytes 2-5/10"},
          {"x-content-type-options", "nosniff"},
          {"last-modified", kDate},
          {"etag", kTag}},
         PlanBody::FileRange{2, 5}},
        {"304", {.if_none_match = "*"}, 304, {{"etag", kTag}, {"last-modified", kDate}}, PlanBody::Empty{}},
        {"412", {.if_match = kTag}, 412, {{"content-length", "0"}}, PlanBody::Empty{}},
        {"416",
         {.range = "bytes=10-"},
         416,
         {{"content-length", "0"}, {"accept-ranges", "bytes"}, {"content-range", "bytes */10"}},
         PlanBody::Empty{}},
    };
    for (const auto& c : cases) {
        const auto get = planner::plan_response(false, kTen, "text/plain", c.headers);
        EXPECT_EQ(get.status, c.status) << c.name;
        EXPECT_EQ(get.headers, c.expected) << c.name;
        EXPECT_EQ(get.body, c.body) << c.name;
        // HEAD: the same status and headers, never a body.
        const auto head = planner::plan_response(true, kTen, "text/plain", c.headers);
        EXPECT_EQ(head.status, c.status) << c.name;
        // The content-length stays that of the GET, such as 4 for the 206 row, although the body
        // is empty.
        EXPECT_EQ(head.headers, c.expected) << c.name;
        EXPECT_EQ(head.body, PlanBody{PlanBody::Empty{}}) << c.name;
    }
}

// If-Match is decided first and silences If-Unmodified-Since; If-None-Match comes next and
// silences If-Modified-Since; ranges come last. Unparsable dates are ignored. If-Range keeps a
// range only for the exact date, so even a later one gives 200. The last row fixes one more order:
// an unsatisfiable range gives 416 even when If-Range does not match.
TEST(Plan, ConditionalPrecedence) {
    // Drops the two characters W/ and keeps the quotes. The result matches under If-None-Match,
    // which ignores weakness, but not under If-Range.
    const std::string bare_tag = std::string(kTag).substr(2);
    struct Case {
        const char* name;
        ConditionalHeaders headers;
        std::uint16_t status;
    } cases[] = {
        {"if-match * with a tag", {.if_match = " * "}, 200},
        {"if-match own tag", {.if_match = kTag}, 412},
        {"if-match list with own tag", {.if_match = "\"x\", W/\"10-784111777-500000000\""}, 412},
        {"if-match beats if-unmodified-since", {.if_match = "*", .if_unmodified_since = kDateBefore}, 200},
        {"if-unmodified-since one second before", {.if_unmodified_since = kDateBefore}, 412},
        {"if-unmodified-since equal", {.if_unmodified_since = kDate}, 200},
        {"if-unmodified-since unparsable", {.if_unmodified_since = "yesterday"}, 200},
        {"if-unmodified-since rfc850", {.if_unmodified_since = "Sunday, 06-Nov-94 08:49:36 GMT"}, 412},
        {"if-unmodified-since asctime", {.if_unmodified_since = "Sun Nov  6 08:49:36 1994"}, 412},
        {"if-none-match own tag", {.if_none_match = kTag}, 304},
        {"if-none-match tag without W/", {.if_none_match = bare_tag}, 304},
        {"if-none-match in a list", {.if_none_match = " \"a\" ,, W/\"10-784111777-500000000\" "}, 304},
        {"if-none-match *", {.if_none_match = "*"}, 304},
        {"if-none-match other tag skips if-modified-since", {.if_none_match = "\"a\"", .if_modified_since = kDate}, 200},
        {"412 beats 304", {.if_match = "\"a\"", .if_none_match = "*"}, 412},
        {"if-modified-since equal", {.if_modified_since = kDate}, 304},
        {"if-modified-since later", {.if_modified_since = kDateAfter}, 304},
        {"if-modified-since one second before", {.if_modified_since = kDateBefore}, 200},
        {"if-modified-since unparsable", {.if_modified_since = "soon"}, 200},
        {"304 beats range", {.if_none_match = "*", .range = "bytes=0-0"}, 304},
        {"412 beats 416", {.if_match = "\"a\"", .range = "bytes=10-"}, 412},
        {"if-range own weak tag", {.range = "bytes=0-0", .if_range = kTag}, 200},
        {"if-range strong-looking tag", {.range = "bytes=0-0", .if_range = bare_tag}, 200},
        {"if-range exact date", {.range = "bytes=0-0", .if_range = kDate}, 206},
        {"if-range date a second off", {.range = "bytes=0-0", .if_range = kDateBefore}, 200},
        {"if-range later date", {.range = "bytes=0-0", .if_range = kDateAfter}, 200},
        {"if-range empty", {.range = "bytes=0-0", .if_range = "  "}, 200},
        {"if-range garbage", {.range = "bytes=0-0", .if_range = "nope"}, 200},
        {"if-range does not save 416", {.range = "bytes=10-", .if_range = "nope"}, 416},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planner::plan_response(false, kTen, "text/plain", c.headers).status, c.status) << c.name;
    }
}

TEST(Plan, ValidatorsFollowFlagsAndTime) {
    // Flags off: no validators, so If-Match * fails and dates are ignored.
    const auto bare = planner::plan_file_response(false, kTen, "a/b", {.if_modified_since = kDate}, false, false);
    // The same date gives 304 when the last-modified validator is on, as in the precedence table.
    EXPECT_EQ(bare.status, 200);
    EXPECT_FALSE(bare.header("etag"));
    EXPECT_FALSE(bare.header("last-modified"));
    // Here the date is on and the tag off: a last-modified date alone does not satisfy If-Match *.
    EXPECT_EQ(planner::plan_file_response(false, kTen, "a/b", {.if_match = "*"}, false, true).status, 412);
    // The first flag controls the tag, the second the date.
    const auto tag_only = planner::plan_file_response(false, kTen, "a/b", {}, true, false);
    EXPECT_EQ(tag_only.header("etag"), kTag);
    EXPECT_FALSE(tag_only.header("last-modified"));

    // Before the epoch: a signed tag and no date.
    const auto old = planner::plan_response(false, file_status(4, -3, 0), "a/b", {.if_modified_since = kDate});
    // The file is far older than kDate, so comparing times would give 304. Without a last-modified
    // date the condition is dropped instead.
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.header("etag"), "W/\"4--3-0\"");
    EXPECT_FALSE(old.header("last-modified"));

    // Past what an HTTP date can express: no date rather than a wrong one.
    const auto far = planner::plan_response(false, file_status(4, 253402300800, 0), "a/b", {});
    // The tag has no such limit: this is the first second of the year 10000, one past the last
    // four-digit year, and it is still written in full.
    EXPECT_EQ(far.header("etag"), "W/\"4-253402300800-0\"");
    EXPECT_FALSE(far.header("last-modified"));
    // One second earlier is the last time that still gets a date, which pins the exact boundary.
    EXPECT_EQ(planner::plan_response(false, file_status(4, 253402300799, 0), "a/b", {}).header("last-modified"),
              "Fri, 31 Dec 9999 23:59:59 GMT");

    // An invalid modification time: neither validator.
    const auto bad = planner::plan_response(false, file_status(4, 5, 2'000'000'000), "a/b", {.if_match = "*"});
    // Two billion nanoseconds is more than a second, so no tag is made and If-Match * has nothing
    // to match.
    EXPECT_EQ(bad.status, 412);
}

}  // namespace
}  // namespace tarnwick::staticfiles
