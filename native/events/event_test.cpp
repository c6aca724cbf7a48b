// Event values, timestamps, message clean-up and the two line formats.
#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <set>

#include "base/utf8.hpp"
#include "events/event.hpp"

namespace tarnwick::events {
namespace {

using namespace std::chrono_literals;

// The cast goes to the tick of the system clock, which differs between platforms. Signed
// nanoseconds allow times just before the epoch.
WallTime at_unix(std::int64_t secs, std::int64_t nanos = 0) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

const WallTime kFixed = at_unix(1709622489, 42'000'000);  // 2024-03-05T07:08:09.042Z

TEST(EventNames, SeverityAndKindTexts) {
    EXPECT_EQ(display(Severity::Debug), "DEBUG");
    EXPECT_EQ(display(Severity::Info), "INFO");
    EXPECT_EQ(display(Severity::Warn), "WARN");
    EXPECT_EQ(display(Severity::Error), "ERROR");
    EXPECT_LT(Severity::Info, Severity::Warn);

    // The enum numbers are written out so that table and enum are checked against fixed values. A
    // name missing from the table would shift the later ones and fail at the next spot.
    const std::pair<int, std::string_view> spots[] = {
        {0, "process_starting"},         {8, "connection_rejected"},
        {12, "protocol_negotiated"},     {19, "keep_alive_closed"},
        {25, "connection_panic"},        {26, "request_completed"},
        {33, "body_policy_rejection"},   {38, "directory_listing_limit"},
        {44, "response_stream_cancelled"}, {49, "request_lifecycle_peer_disconnect"},
        {53, "interim_sent"},            {55, "expectation_failed"},
        {60, "proxy_protocol_accepted"}, {63, "forwarded_metadata_rejected"},
        {66, "resource_exhaustion"},     {68, "log_sink_failure"},
    };
    for (auto [value, name] : spots) EXPECT_EQ(display(static_cast<EventKind>(value)), name) << value;
    EXPECT_EQ(display(EventKind::ConnectionTotalTimeout), "connection_total_timeout");
    EXPECT_EQ(display(EventKind::TunnelUpgradeFailed), "tunnel_upgrade_failed");

    // A name used for two kinds would leave fewer than 69 entries in the set.
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kEventKindCount; ++i) {
        const std::string_view name = display(static_cast<EventKind>(i));
        names.insert(name);
        for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name;
    }
    EXPECT_EQ(names.size(), 69u);
}

TEST(UtcTimestamp, CalendarAndMilliseconds) {
    // Several rows sit on a boundary. 951868799 is the last second of 29 February 2000, and its
    // 999999999 ns must not round up into March. 999999 ns is just short of a millisecond and
    // gives .000. The year 10000 widens to five digits, and the negative row loses its nanoseconds
    // too.
    const struct {
        std::int64_t secs;
        std::uint32_t nanos;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {1709622489, 42'000'000, "2024-03-05T07:08:09.042Z"},
        {951868799, 999'999'999, "2000-02-29T23:59:59.999Z"},  // leap day; milliseconds truncated
        {946684799, 1'000'000, "1999-12-31T23:59:59.001Z"},
        {951868800, 999'999, "2000-03-01T00:00:00.000Z"},
        {4107542400, 0, "2100-03-01T00:00:00.000Z"},  // 2100 is not a leap year
        {253402300800, 5'000'000, "10000-01-01T00:00:00.005Z"},
        {-1, 500'000'000, "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_timestamp_from_unix(c.secs, c.nanos), c.text) << c.secs;
}

TEST(UtcTimestamp, ClockReadings) {
    EXPECT_EQ(utc_timestamp(kFixed), "2024-03-05T07:08:09.042Z");
    EXPECT_EQ(utc_timestamp(at_unix(-86400 * 365)), "1970-01-01T00:00:00.000Z");
    // One nanosecond before the epoch, where the whole seconds already truncate to 0, so a check
    // of the seconds alone would miss it.
    EXPECT_EQ(utc_timestamp(at_unix(0, -1)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(Event(Severity::Info, EventKind::ListenerReady, "x", at_unix(-5)).timestamp, "1970-01-01T00:00:00.000Z");

    // The real clock: the same shape, and not before the time this test was written.
    const std::string now = utc_timestamp();
    // The fixed form has 24 characters: 10 for the date, the T, 12 for the time with milliseconds,
    // and the Z.
    ASSERT_EQ(now.size(), 24u);
    // Zero-padded fields from year to millisecond make string order equal time order, so a plain
    // comparison is enough.
    EXPECT_GE(now, "2024-");
    EXPECT_EQ(now.substr(10, 1), "T");
    EXPECT_EQ(now.back(), 'Z');
}

TEST(SanitizeMessage, PrintableAsciiAndLength) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string p512(512, 'a');
    // Both bytes of a two-byte character are dropped, so café! becomes caf!. The row with the NUL
    // passes its length of 9, since the literal would otherwise end at the NUL, and it is split
    // after \x7F and \x1F because the c and d that follow would be read as further hex digits.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"tab\there\nnew line caf\xC3\xA9!", "tabherenew line caf!"},
        {std::string("a\0b\x7F" "c\x1F" "d ~", 9), "abcd ~"},
        {"\xFF\xFE broken", " broken"},
        {"", ""},
        {p512, p512},
        {p512 + "b", p512 + ellipsis},
        {std::string(600, 'x'), std::string(512, 'x') + ellipsis},
        {"\r\n" + p512 + "\r\n", p512},  // dropped characters do not count
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_message(c.in), c.out) << c.in.substr(0, 40);
}

TEST(JsonEscape, Table) {
    // The UTF-8 rows differ in how many replacements they give: a sequence cut short at the end
    // counts as one, while the overlong pair C0 AF counts as two because neither byte can begin a
    // valid sequence. The quote after that pair must still be escaped.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001f"},
        {"\x7F caf\xC3\xA9 \xE2\x82\xAC", "\x7F caf\xC3\xA9 \xE2\x82\xAC"},    // DEL and UTF-8 as they are
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},                         // invalid: U+FFFD
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                               // truncated sequence: one U+FFFD
        {"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\\\""},                    // overlong
    };
    for (const auto& c : cases) {
        // The leading character shows that the function appends and leaves existing content alone.
        std::string out = "<";
        write_json_escaped(out, c.in);
        EXPECT_EQ(out, "<" + c.out) << c.in;
    }
}

TEST(EventBuild, FieldsKeepOrderAndTypes) {
    Event bare(Severity::Debug, EventKind::ConnectionAccepted, "accepted", kFixed);
    EXPECT_TRUE(bare.fields.empty());
    EXPECT_EQ(bare.schema_version, 1u);
    EXPECT_FALSE(bare.connection_id);
    EXPECT_FALSE(bare.request_seq);
    EXPECT_EQ(bare.message, "accepted");

    std::string owned = "formatted " + std::to_string(7);
    // Each step returns an rvalue reference to the same temporary, and e is move-constructed from
    // it before the full expression ends. Binding a reference to the chain instead would leave it
    // dangling.
    const Event e = Event::new_owned(Severity::Warn, EventKind::ServiceError, std::move(owned), kFixed)
                        .with_field("listener", "tcp-0")
                        .with_field("declared_bytes", std::uint64_t{10})
                        .with_field("delta", -3)
                        .with_field("size", std::size_t{4})
                        .with_field("ok", true)
                        .with_field(EventField::Str("z", "last"));
    EXPECT_EQ(e.message, "formatted 7");
    EXPECT_EQ(e.timestamp, "2024-03-05T07:08:09.042Z");
    // Equality also compares which variant alternative is held, so U64 4 and I64 4 would differ.
    // This pins the choice by type: int gives signed, std::size_t unsigned, true a bool rather
    // than a number, and a literal a string.
    const std::vector<EventField> expected = {
        EventField::Str("listener", "tcp-0"), EventField::U64("declared_bytes", 10), EventField::I64("delta", -3),
        EventField::U64("size", 4),           EventField::Bool("ok", true),          EventField::Str("z", "last"),
    };
    EXPECT_EQ(e.fields, expected);
}

TEST(EventLines, Golden) {
    Event minimal(Severity::Info, EventKind::ListenerReady, "listening", kFixed);
    EXPECT_EQ(minimal.to_json_line(),
              R"({"schema_version":1,"severity":"INFO","event":"listener_ready",)"
              R"("timestamp":"2024-03-05T07:08:09.042Z","message":"listening"})");
    EXPECT_EQ(minimal.to_text_line(), "[INFO] listener_ready: listening");

    Event timeout(Severity::Warn, EventKind::ConnectionTotalTimeout, "connection total timeout", kFixed);
    timeout.connection_id = 12;
    EXPECT_EQ(timeout.to_text_line(), "[WARN] connection_total_timeout: connection total timeout conn=12");

    // Covers the extremes of the format: a quote in a key, control characters in message and
    // value, the largest unsigned 64-bit number and both bool values.
    Event full = Event(Severity::Error, EventKind::ServiceError, "q\" b\\ t\t \x01 \xC3\xA9", kFixed)
                     .with_field(EventField::Str("k\"ey", "v\"al\n"))
                     .with_field(EventField::I64("delta", -5))
                     .with_field(EventField::U64("bytes", 18446744073709551615u))
                     .with_field(EventField::Bool("flag", false))
                     .with_field(EventField::Bool("on", true));
    // Zero is a real id here and must appear in both lines, unlike the unset id of the minimal
    // event.
    full.connection_id = 0;
    full.request_seq = 4294967295u;
    // Raw literals do not process escapes, so the two bytes of é come from an ordinary literal
    // spliced in between.
    EXPECT_EQ(full.to_json_line(),
              R"({"schema_version":1,"severity":"ERROR","event":"service_error",)"
              R"("timestamp":"2024-03-05T07:08:09.042Z","message":"q\" b\\ t\t \u0001 )"
              "\xC3\xA9"
              R"(","connection_id":0,"request_seq":4294967295,"fields":[{"k\"ey":"v\"al\n"},)"
              R"({"delta":-5},{"bytes":18446744073709551615},{"flag":false},{"on":true}]})");
    // The two forms treat the key differently: k"ey keeps its bare quote here, while in JSON it is
    // escaped. The field value is escaped the same way in both.
    EXPECT_EQ(full.to_text_line(),
              "[ERROR] service_error: q\" b\\ t\t \x01 \xC3\xA9 conn=0 seq=4294967295 "
              R"("k"ey": "v\"al\n" "delta": -5 "bytes": 18446744073709551615 "flag": false "on": true)");
    EXPECT_EQ(EventField::I64("n", -5).fmt_text(), R"("n": -5)");
}

TEST(EventLines, InvalidUtf8StillParses) {
    // Mixes kinds of invalid UTF-8: a lone FF, the overlong C0 AF, the encoded surrogate ED A0 80
    // and a sequence cut off at the end. By maximal subparts that makes six replacements between x
    // and y and one after y.
    const std::string bad = "x\xFF\xC0\xAF\xED\xA0\x80y\xE2\x82";
    Event e(Severity::Warn, EventKind::ParserRejection, bad, kFixed);
    e.connection_id = 3;
    // On a named event the lvalue overload changes e in place and returns a reference to it, so
    // the result of the chain needs no storing.
    e.with_field(EventField::Str(bad, bad)).with_field(EventField::U64(bad, 1));

    const std::string json = e.to_json_line();
    boost::system::error_code ec;
    // An independent parser judges the line, so the check does not depend on the escaping code
    // itself.
    const boost::json::value v = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << json;
    const std::string repaired = utf8::lossy(bad);
    EXPECT_EQ(v.at("message").as_string(), repaired);
    EXPECT_EQ(v.at("connection_id").as_int64(), 3);
    // The lookup uses the repaired text, which shows that keys go through the same repair as
    // values.
    EXPECT_EQ(v.at("fields").at(0).at(repaired).as_string(), repaired);

    const std::string text = e.to_text_line();
    EXPECT_TRUE(utf8::is_valid(text)) << text;
    EXPECT_EQ(text, "[WARN] parser_rejection: " + repaired + " conn=3 \"" + repaired + "\": \"" + repaired +
                        "\" \"" + repaired + "\": 1");
}

}  // namespace
}  // namespace tarnwick::events
