/*
 * Pins the spelling and order of the four HTTP versions: parse must take the exact text and refuse
 * near misses in case, spacing or number, as_str must give the accepted text back, and the index
 * must run from 0 for HTTP/1.0 to 3 for HTTP/3.
 */
#include <gtest/gtest.h>

#include "http/http_version.hpp"

namespace tarnwick::http {
namespace {

TEST(HttpVersion, ParseIsExact) {
    const std::pair<const char*, std::optional<HttpVersion>> cases[] = {
        {"HTTP/1.0", HttpVersion::Http10}, {"HTTP/1.1", HttpVersion::Http11}, {"HTTP/2", HttpVersion::Http2},
        {"HTTP/3", HttpVersion::Http3},    {"http/1.1", std::nullopt},        {"HTTP/1.1 ", std::nullopt},
        {"HTTP/2.0", std::nullopt},        {"HTTP/0.9", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(HttpVersion::parse(text), version) << text;
        if (version) {
            EXPECT_EQ(version->as_str(), text);
        }
    }
}

TEST(HttpVersion, IndexOrder) {
    EXPECT_EQ(HttpVersion::Http10.index(), 0);
    EXPECT_EQ(HttpVersion::Http3.index(), 3);
    EXPECT_LT(HttpVersion::Http10, HttpVersion::Http11);
    EXPECT_LT(HttpVersion::Http11, HttpVersion::Http2);
    EXPECT_EQ(HttpVersion::from_index(1), HttpVersion::Http11);
    // Index 4 is one past HTTP/3, so it yields nullopt.
    EXPECT_EQ(HttpVersion::from_index(4), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::http
