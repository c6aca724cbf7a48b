/*
 * Pins the hash to fixed reference values, then shows that the result depends on the bytes and the
 * keys but not on how the bytes are cut into writes. The later piecewise checks reuse constants
 * from the table, so those numbers must change together.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

std::string iota_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Reference values of SipHash-1-3 with both keys zero.
TEST(SipHasher13, KnownValuesWithZeroKeys) {
    struct Case {
        std::string input;
        std::uint64_t expected;
    };
    // The lengths cover a tail alone (1 and 4 bytes), whole words with an empty tail (8 and 64)
    // and both at once (19 is two words and 3 bytes).
    const Case cases[] = {
        {"a", 4644417185603328019ULL},
        {std::string("GET\xff"), 2065464558312699226ULL},
        {"abcdefgh", 4574395652268504554ULL},
        {"0123456789abcdefXYZ", 2899885535711926331ULL},
        {iota_bytes(64), 8493894268803903686ULL},
        {std::string("\x01\0\0\0\0\0\0\0", 8), 2206609067086327257ULL},
    };
    for (const Case& c : cases) {
        SipHasher13 h;
        h.write(c.input);
        EXPECT_EQ(h.finish(), c.expected) << c.input.size() << " bytes";
    }
}

TEST(SipHasher13, PiecewiseWritesHashLikeOneWrite) {
    const std::string all = iota_bytes(64);
    // A split at 7 makes the three single bytes cross a word boundary. At 63 only one byte is left
    // for them, and std::min keeps the last start at 64, since substr(66) would throw.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13},
                              std::size_t{63}}) {
        SipHasher13 h;
        h.write(std::string_view(all).substr(0, split));
        for (char c : std::string_view(all).substr(split, 3)) h.write_u8(static_cast<std::uint8_t>(c));
        h.write(std::string_view(all).substr(std::min(all.size(), split + 3)));
        EXPECT_EQ(h.finish(), 8493894268803903686ULL) << split;
    }
    SipHasher13 text;
    text.write("GET");
    text.write_u8(0xFF);
    EXPECT_EQ(text.finish(), 2065464558312699226ULL);
    SipHasher13 index;
    // Little-endian 1 is the byte 0x01 and seven zeros, the same input as the table's last row.
    index.write_u64_le(1);
    EXPECT_EQ(index.finish(), 2206609067086327257ULL);
}

TEST(SipHasher13, KeysChangeTheResult) {
    SipHasher13 zero, keyed(1, 2);
    zero.write("a");
    keyed.write("a");
    EXPECT_NE(zero.finish(), keyed.finish());
}

}  // namespace
}  // namespace tarnwick
