/*
 * Runs tables of host-and-port strings through parse_authority and parse_port, checking both the
 * verdict and the text that comes back: outer blanks trimmed, letter case and leading zeros kept.
 */
#include <gtest/gtest.h>

#include "http/authority.hpp"

namespace tarnwick::http {
namespace {

TEST(Authority, Accepted) {
    const std::pair<const char*, const char*> cases[] = {
        {"srv1", "srv1"},
        {"srv1:8080", "srv1:8080"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"[::1]", "[::1]"},
        {"[fe80::1%25]:443", "[fe80::1%25]:443"},
        {" \tsrv1\t ", "srv1"},
        {"Example.COM:65535", "Example.COM:65535"},
        {"a_b-c.d%20", "a_b-c.d%20"},
        {"srv1:00080", "srv1:00080"},
        {"[::FFFF:1.2.3.4]:1", "[::FFFF:1.2.3.4]:1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(authority::parse_authority(in), std::optional<std::string>(out)) << in;
}

TEST(Authority, Refused) {
    // 4294967376 is 2^32 + 80 and would pass as port 80 if the sum wrapped at 32 bits; the parser
    // stops at the sixth digit, when 429496 exceeds 65535. Blanks are trimmed only at the ends, so
    // one inside a host is refused.
    const char* cases[] = {
        "", "  ", "srv1:", "srv1:65536", "srv1:4294967376", "srv1:8x", "srv1:+80", "a:1:2", ":80",
        "user@srv1", "srv1/", "srv1?", "srv1#", "srv\\1", "[::1", "[]:80", "[::1]x", "[::1]:", "s rv1",
        "s\trv1", "caf\xC3\xA9", "caf\xE9", "srv\x7F", "[::g]", "[[::1]]", "[::1]]", "[::1]:65536",
    };
    for (const char* in : cases) EXPECT_EQ(authority::parse_authority(in), std::nullopt) << in;
}

TEST(Authority, Port) {
    EXPECT_TRUE(authority::parse_port(std::nullopt));
    // An absent port passes, but a present and empty one does not.
    const std::pair<const char*, bool> cases[] = {
        {"0", true},        {"65535", true},       {"00080", true},   {"", false},
        {"65536", false},   {"4294967376", false}, {"-1", false},     {"8 0", false},
        {"99999999999999999999999", false},
    };
    for (const auto& [port, ok] : cases) EXPECT_EQ(authority::parse_port(std::string_view(port)), ok) << port;
}

}  // namespace
}  // namespace tarnwick::http
