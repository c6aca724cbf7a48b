// Byte, text and number rules shared by every parser.
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace tarnwick {
namespace {

TEST(Ascii, HighBytesAreNeitherControlsNorTokens) {
    // A signed char would make 0xE9 negative and so "less than 0x20".
    const unsigned char high[] = {0x80, 0xA0, 0xE9, 0xFF};
    for (unsigned char b : high) {
        // int(b) makes a failure print the byte's number instead of a raw character.
        EXPECT_FALSE(ascii::is_control(b)) << int(b);
        EXPECT_FALSE(ascii::is_tchar(b)) << int(b);
        EXPECT_FALSE(ascii::is_digit(b)) << int(b);
        EXPECT_EQ(ascii::to_lower(b), b) << int(b);
    }
    EXPECT_TRUE(ascii::is_control(0x7F));
    EXPECT_TRUE(ascii::is_control(0x00));
    // One byte outside the token set refuses the whole string.
    EXPECT_FALSE(ascii::is_token("caf\xE9"));
}

// Compares all 256 byte values with a written-out list, so a delimiter such as ':' that slipped
// into the set would show up.
TEST(Ascii, TokenTable) {
    const std::string tchars = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int b = 0; b < 256; ++b) {
        bool expected = tchars.find(static_cast<char>(b)) != std::string::npos && b != 0;
        EXPECT_EQ(ascii::is_tchar(static_cast<unsigned char>(b)), expected) << b;
    }
    // Empty input is refused although it holds no bad byte.
    EXPECT_FALSE(ascii::is_token(""));
}

TEST(Ascii, CaseAndTrim) {
    EXPECT_TRUE(ascii::equals_ignore_case("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(ascii::equals_ignore_case("caf\xC9", "caf\xE9"));  // no folding above ASCII
    EXPECT_FALSE(ascii::equals_ignore_case("a", "ab"));
    EXPECT_EQ(ascii::to_lower("X-Foo\xC9"), "x-foo\xC9");
    EXPECT_EQ(ascii::trim_sp_htab(" \t a b\t "), "a b");
    // Only space and tab are trimmed: CR and LF stay, and so do the spaces inside them.
    EXPECT_EQ(ascii::trim_sp_htab("\r a \n"), "\r a \n");
    EXPECT_EQ(ascii::trim_sp_htab(" \t "), "");
}

// One row of the table below: value is compared only when ok is true and error only when it is
// false, so the other one is a filler.
struct DecimalCase {
    const char* text;
    // The most digits accepted; 0 sets no limit, as the 20-digit maximum passes with it.
    std::size_t cap;
    bool ok;
    std::uint64_t value;
    DecimalError error;
};

TEST(Decimal, Table) {
    // The rows sit on both sides of each limit: the largest 64-bit value passes and one more
    // overflows. Leading zeros are accepted, while signs and spaces count as invalid digits and
    // are not skipped. "123456" is refused for its length alone, since its value would fit.
    const DecimalCase cases[] = {
        {"0", 0, true, 0, {}},
        {"007", 0, true, 7, {}},
        {"18446744073709551615", 0, true, UINT64_MAX, {}},
        {"18446744073709551616", 0, false, 0, DecimalError::Overflow},
        {"99999999999999999999999", 0, false, 0, DecimalError::Overflow},
        {"", 0, false, 0, DecimalError::Empty},
        {"+1", 0, false, 0, DecimalError::InvalidDigit},
        {"-1", 0, false, 0, DecimalError::InvalidDigit},
        {" 1", 0, false, 0, DecimalError::InvalidDigit},
        {"1 ", 0, false, 0, DecimalError::InvalidDigit},
        {"1\xB9", 0, false, 0, DecimalError::InvalidDigit},  // superscript one in Latin-1
        {"12345", 5, true, 12345, {}},
        {"123456", 5, false, 0, DecimalError::TooManyDigits},
    };
    for (const auto& c : cases) {
        auto r = parse_decimal_u64(c.text, c.cap);
        // A mismatch ends the test here, so value() is read only from a success and error() only
        // from a failure.
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(r.value(), c.value) << c.text;
        else
            EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Decimal, NarrowTypesRefuseOverflow) {
    EXPECT_EQ(parse_decimal<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(parse_decimal<std::uint16_t>("65536").error(), DecimalError::Overflow);
    // This is 2^32 + 80, which would pass as 80 if the value were cut to 32 bits unchecked.
    EXPECT_EQ(parse_decimal<std::uint32_t>("4294967376").error(), DecimalError::Overflow);
    // Plain 64-bit addition would wrap to 3 here.
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturating_add(2, 3), 5u);
    // A plain product would wrap to 2^63 - 3, a large number that looks plausible.
    EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 3), UINT64_MAX);
}

struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, StrictAndLossy) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // The count of R shows how much each replacement covers. ED A0 80 already fails at its second
    // byte, so the lead and the two stray continuation bytes are replaced one by one. F0 9F 98 is
    // a correct beginning that is merely cut short, so a single R stands for all three bytes.
    const Utf8Case cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},            // U+10FFFF
        {"\xC0\xAF", false, R + R},                                // overlong "/"
        {"\xE0\x80\xAF", false, R + R + R},                        // overlong, three bytes
        {"\xED\xA0\x80", false, R + R + R},                        // surrogate U+D800
        {"\xF4\x90\x80\x80", false, R + R + R + R},                // above U+10FFFF
        {"\xFF", false, R},
        {"a\xE2\x82", false, "a" + R},                             // truncated: one maximal subpart
        {"\xE2\x82z", false, R + "z"},
        {"\xF0\x9F\x98", false, R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
        EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.bytes)));
    }
}

TEST(Utf8, UnicodeWhitespaceTrim) {
    // C2 85 is U+0085 and E3 80 80 is U+3000; the space between the letters stays.
    EXPECT_EQ(utf8::trim_unicode_whitespace("\xC2\x85 a b\xE3\x80\x80\t"), "a b");
    EXPECT_EQ(utf8::trim_unicode_whitespace("\xC2\xA0"), "");
    // U+200B (zero width space) is not White_Space.
    EXPECT_EQ(utf8::trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
    EXPECT_EQ(utf8::trim_unicode_whitespace("x\xE2\x80\x8A"), "x");  // U+200A hair space
    // Invalid and truncated bytes are kept, and nothing is read past the end.
    EXPECT_EQ(utf8::trim_unicode_whitespace(" \xE2\x80"), "\xE2\x80");
    // A lone 85 byte is a stray continuation byte and not U+0085, so it is kept and stops the trim
    // before the space. In the next check the lone A0 stays in the same way, while the complete C2
    // A0 after it goes.
    EXPECT_EQ(utf8::trim_unicode_whitespace("\x85 \xC2"), "\x85 \xC2");
    EXPECT_EQ(utf8::trim_unicode_whitespace("\xA0\xC2\xA0"), "\xA0");
    std::size_t pos = 0;
    // The lead byte asks for four bytes but the view ends after two. The position moves by one,
    // not over the whole cut-off part as in lossy().
    EXPECT_EQ(utf8::decode_at(std::string_view("\xF0\x9F", 2), pos), U'\uFFFD');
    EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace tarnwick
