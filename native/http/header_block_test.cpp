// Header names, values and the header block's lookups and filters.
#include <gtest/gtest.h>

#include "http/header_block.hpp"

namespace tarnwick::http {
namespace {

// Each name goes through the copying and the owning parser, which must agree on both result and
// error.
TEST(HeaderName, ValidationOrderAndTexts) {
    struct Case {
        std::string name;
        std::optional<HeaderFieldError> error;
    };
    // The longest accepted name has 256 bytes. The entry with a space inside has 200 + 1 + 56 =
    // 257 and is wrong in two ways, which pins down that length is judged before characters.
    const Case cases[] = {
        {"Content-Type", std::nullopt},
        {"x!#$%&'*+-.^_`|~9", std::nullopt},
        {std::string(256, 'a'), std::nullopt},
        {"", HeaderFieldError::InvalidName},
        {std::string(257, 'a'), HeaderFieldError::NameTooLong},
        {std::string(200, 'a') + " " + std::string(56, 'a'), HeaderFieldError::NameTooLong},
        {"bad name", HeaderFieldError::InvalidName},
        {"caf\xC3\xA9", HeaderFieldError::InvalidName},
        {"a:b", HeaderFieldError::InvalidName},
        {"a\x7F", HeaderFieldError::InvalidName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = header_block::parse_name(c.name);
        auto owned = header_block::parse_name_owned(c.name);
        // Asserted rather than expected, because the error() and value() calls below depend on
        // this outcome.
        ASSERT_EQ(r.ok(), !c.error);
        ASSERT_EQ(owned.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(owned.error(), *c.error);
        } else {
            EXPECT_EQ(r.value(), c.name);
            EXPECT_EQ(owned.value(), c.name);
        }
    }
    EXPECT_EQ(display(HeaderFieldError::InvalidName), "invalid header name");
    EXPECT_EQ(display(HeaderFieldError::InvalidValue), "invalid header value (contains a control character)");
    EXPECT_EQ(display(HeaderFieldError::NameTooLong), "header name too long");
    EXPECT_EQ(debug_name(HeaderFieldError::NameTooLong), "NameTooLong");
    // An empty input passes here although it fails as a name; check_name refuses it separately.
    EXPECT_TRUE(header_block::is_token(""));
}

TEST(HeaderValue, TrimsAndRefusesControls) {
    struct Case {
        std::string raw;
        std::optional<std::string> stored;  // nothing: InvalidValue
    };
    // Only the ends are trimmed, so inner tabs and double spaces stay, and a value of nothing but
    // white space is stored as empty instead of being refused. The NUL case passes its length
    // explicitly, since a string built from the bare literal would stop at the NUL.
    const Case cases[] = {
        {"  text\t", "text"},
        {" \t \t", ""},
        {"a\tb  c", "a\tb  c"},
        {"caf\xE9", "caf\xE9"},  // a high byte is no control, though char is signed
        {"\xFF\x80", "\xFF\x80"},
        {"a\rb", std::nullopt},
        {"a\nb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"a\x7F", std::nullopt},
        {"\x1F", std::nullopt},
        {" \x01 ", std::nullopt},  // scanned before trimming
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        auto borrowed = header_block::parse_value(c.raw);
        auto owned = header_block::parse_value_owned(c.raw);
        auto from_str = header_block::parse_value_from_str(c.raw);
        ASSERT_EQ(borrowed.ok(), c.stored.has_value());
        ASSERT_EQ(owned.ok(), c.stored.has_value());
        ASSERT_EQ(from_str.ok(), c.stored.has_value());
        if (c.stored) {
            EXPECT_EQ(borrowed.value(), *c.stored);
            EXPECT_EQ(owned.value(), *c.stored);
            EXPECT_EQ(from_str.value(), *c.stored);
        } else {
            EXPECT_EQ(owned.error(), HeaderFieldError::InvalidValue);
        }
    }
}

TEST(HeaderBlock, AppendChecksNameFirstAndKeepsBlockOnError) {
    HeaderBlock b;
    // Name and value are both bad, so the error shows which check ran first.
    auto both_bad = b.try_append("bad name", "x\ny");
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error(), HeaderFieldError::InvalidName);
    // Here the name is good and the second check fails; the empty block afterwards shows that no
    // half-checked field was stored.
    auto bad_value = b.append("x-ok", std::string("x\ny"));
    ASSERT_FALSE(bad_value);
    EXPECT_EQ(bad_value.error(), HeaderFieldError::InvalidValue);
    EXPECT_TRUE(b.empty());

    ASSERT_TRUE(b.try_append("Content-Type", " text/plain "));
    ASSERT_TRUE(b.append("accept", std::string("a")));
    ASSERT_TRUE(b.append("ACCEPT", std::string("b")));
    ASSERT_TRUE(b.try_append("Accept", "c"));
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].name, "Content-Type");
    EXPECT_EQ(b[0].value, "text/plain");
    ASSERT_NE(b.get_first("content-type"), nullptr);
    EXPECT_EQ(*b.get_first("CONTENT-TYPE"), "text/plain");
    // As long as content-type but one byte off, so the length alone cannot settle it. The "accep"
    // lookup below tries a mere prefix.
    EXPECT_EQ(b.get_first("content type"), nullptr);
    EXPECT_TRUE(b.contains("accept"));
    EXPECT_FALSE(b.contains("accep"));

    const std::vector<SharedBytes> all = b.get_all("Accept");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "a");
    EXPECT_EQ(all[1], "b");
    EXPECT_EQ(all[2], "c");
    EXPECT_TRUE(b.get_all("missing").empty());

    // The odd casing, which no stored field has, shows that the error carries the name as it was
    // asked for.
    auto dup = b.get_unique("aCCept");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().name, "aCCept");
    EXPECT_EQ(dup.error().count, 3u);
    auto none = b.get_unique("x-none");
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value(), nullptr);
    auto one = b.get_unique("content-type");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one.value(), "text/plain");

    // Content-Type with the trimmed text/plain gives 12 + 10, and each of the three accept fields
    // gives 6 + 1, for a total of 43.
    EXPECT_EQ(b.byte_size(), 12u + 10u + 3u * 7u);
}

// The fields to drop stand second and last, so retain has to move "b" down over a gap and also cut
// the tail.
TEST(HeaderBlock, CloneSharesValuesAndRemoveKeepsOrder) {
    HeaderBlock b;
    ASSERT_TRUE(b.try_append("a", "1"));
    ASSERT_TRUE(b.try_append("X-Drop", "2"));
    ASSERT_TRUE(b.try_append("b", "3"));
    ASSERT_TRUE(b.try_append("x-drop", "4"));
    HeaderBlock c = b.clone();
    EXPECT_EQ(c[0].value.data(), b[0].value.data());  // shared, not copied
    c.remove_all("X-DROP");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].name, "a");
    EXPECT_EQ(c[1].name, "b");
    // The clone has a field list of its own, so removing from it leaves the source at four fields.
    EXPECT_EQ(b.size(), 4u);
    c.remove_all("absent");
    EXPECT_EQ(c.size(), 2u);
}

TEST(HeaderBlock, StripHopByHop) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> kept;
    };
    // The first case yields the tokens keep-alive, x-trace and x-extra, its blank piece being
    // skipped, while te goes as a fixed name. In the third, one bad byte voids the whole
    // Connection value, so x-a stays although connection and upgrade still go. In the last,
    // x-first stands ahead of the field that names it, and the no-break spaces (C2 A0) around
    // x-second are trimmed, so no field is left.
    const Case cases[] = {
        {"connection tokens name fields",
         {{"Connection", "Keep-Alive, X-Trace , ,x-extra"},
          {"x-trace", "1"},
          {"X-Extra", "2"},
          {"te", "trailers"},
          {"accept", "*/*"}},
         {"accept"}},
        {"every fixed name goes",
         {{"Keep-Alive", "1"},
          {"Proxy-Authenticate", "1"},
          {"proxy-authorization", "1"},
          {"Proxy-Connection", "1"},
          {"TE", "1"},
          {"Trailer", "1"},
          {"Transfer-Encoding", "1"},
          {"Upgrade", "1"},
          {"x-keep", "1"}},
         {"x-keep"}},
        {"non-UTF-8 connection value names nothing",
         {{"connection", "x-a, \xFF"}, {"x-a", "1"}, {"upgrade", "h2c"}, {"b", "2"}},
         {"x-a", "b"}},
        {"tokens from every connection field, collected first",
         {{"x-first", "1"}, {"connection", "x-first"}, {"Connection", "\xC2\xA0x-second\xC2\xA0"}, {"x-second", "2"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeaderBlock b;
        for (const auto& [n, v] : c.fields) ASSERT_TRUE(b.try_append(n, v));
        b.strip_hop_by_hop();
        std::vector<std::string> names;
        for (const HeaderField& f : b) names.push_back(f.name.to_string());
        // Comparing the whole list catches a field wrongly dropped or kept, and also a change of
        // order.
        EXPECT_EQ(names, c.kept);
    }
}

TEST(HeaderBlock, NamePredicatesAndLists) {
    using namespace header_block;
    for (std::string_view n : {"connection", "Keep-Alive", "PROXY-AUTHENTICATE", "proxy-authorization",
                               "proxy-connection", "te", "trailer", "Transfer-Encoding", "upgrade"}) {
        EXPECT_TRUE(is_hop_by_hop(n)) << n;
        EXPECT_FALSE(is_end_to_end(n)) << n;
    }
    // These names have lengths 14, 4, 3, 9 and 0, none of which has a case in is_hop_by_hop, so
    // each falls to the default.
    for (std::string_view n : {"content-length", "host", "tee", "x-upgrade", ""}) EXPECT_TRUE(is_end_to_end(n)) << n;
    EXPECT_FALSE(is_not_upgrade_or_connection("Upgrade"));
    EXPECT_FALSE(is_not_upgrade_or_connection("CONNECTION"));
    EXPECT_TRUE(is_not_upgrade_or_connection("keep-alive"));
    EXPECT_FALSE(is_not_content_length("Content-Length"));
    EXPECT_TRUE(is_not_content_length("content-type"));
    EXPECT_FALSE(is_not_trailer("TRAILER"));
    // One letter longer than trailer: whole names are compared, not prefixes.
    EXPECT_TRUE(is_not_trailer("trailers"));

    HeaderBlock b;
    ASSERT_TRUE(b.try_append("Connection", "Close, Upgrade"));
    ASSERT_TRUE(b.try_append("connection", "x-A"));
    // Tokens follow the order of the fields, then the order within each value, and come out in
    // lower case.
    EXPECT_EQ(connection_tokens(b), (std::vector<std::string>{"close", "upgrade", "x-a"}));

    // The first two pieces hold only white space and trim to nothing; the third, "gzip ", ends the
    // walk, so br is not looked at.
    EXPECT_EQ(has_nonempty_element(" , \t,gzip , br"), std::optional<std::string_view>("gzip"));
    EXPECT_EQ(has_nonempty_element(" , ,"), std::nullopt);
    EXPECT_EQ(has_nonempty_element(""), std::nullopt);
    EXPECT_EQ(trim_ows(" \ta b\t "), "a b");
    // This input and the next are shorter than eight bytes, so both take the byte-by-byte path.
    ASSERT_FALSE(find_control_char("a\x1b"));
    EXPECT_TRUE(find_control_char("a\tb\xE9"));
}

// A control byte is found wherever it stands, in values short and long (the
// check reads eight bytes at a time), and the bytes a value may hold pass.
TEST(HeaderValue, ControlBytesAtEveryPosition) {
    // The bytes sit on both sides of each limit: 0x1F and 0x20, 0x7E and 0x7F, then 0x80 and up,
    // where the top bit is set. HTAB (0x09) is the one accepted byte below 0x20.
    struct Case {
        unsigned char byte;
        bool refused;
    } cases[] = {
        {0x00, true}, {0x01, true}, {0x09, false}, {0x0A, true}, {0x1F, true}, {0x20, false},
        {0x7E, false}, {0x7F, true}, {0x80, false}, {0x9F, false}, {0xFF, false},
    };
    // Each filler strains the word test in its own way: HTAB flags every full word and forces the
    // byte scan, 0xE9 has the top bit set, and 0x7E lies one below 0x7F, where a borrow from a
    // neighbouring byte would show.
    for (const char filler : {'a', '\t', '\xE9', '\x7E'}) {
        // The sizes cover input below one word, exact multiples (8, 16, 24) and those between. At
        // 25 the loop reads bytes 0 to 23 and the overlapping last word starts at 17.
        for (std::size_t size = 1; size <= 25; ++size) {
            // The filler alone has to pass, or a refusal in the loops below would say nothing
            // about the byte put in.
            EXPECT_TRUE(header_block::find_control_char(std::string(size, filler))) << size;
            for (std::size_t at = 0; at < size; ++at) {
                for (const Case& c : cases) {
                    std::string value(size, filler);
                    value[at] = static_cast<char>(c.byte);
                    EXPECT_EQ(!header_block::find_control_char(value), c.refused)
                        << "byte " << int(c.byte) << " at " << at << " of " << size;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::http
