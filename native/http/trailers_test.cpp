// Trailer block validation: forbidden names, then count, then bytes.
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "http/trailers.hpp"

namespace tarnwick::http {
namespace {

// Builds n fields with one-byte values, named x-f0, x-f1 and so on; a non-empty last_name replaces
// the name of the final field. With n = 0 the loop never runs and last_name has no effect.
HeaderBlock fields(std::size_t n, std::string_view last_name = {}) {
    HeaderBlock b;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = (i + 1 == n && !last_name.empty()) ? std::string(last_name) : "x-f" + std::to_string(i);
        // EXPECT rather than ASSERT, since ASSERT needs a void function and this one returns the
        // block.
        EXPECT_TRUE(b.try_append(name, "v"));
    }
    return b;
}

TEST(Trailers, Validate) {
    struct Case {
        const char* label;
        HeaderBlock block;
        std::optional<std::string> error;  // display text
    };
    HeaderBlock big;
    // The name "x-big" takes 5 bytes, so a value of 8188 brings the sum to 8193, one over the
    // limit. The block below has 8187 and lands exactly on 8192.
    ASSERT_TRUE(big.append("x-big", std::string(8193 - 5, 'v')));
    HeaderBlock exact;
    ASSERT_TRUE(exact.append("x-big", std::string(8192 - 5, 'v')));
    // Not const, because the loop moves each block out of its case. The field-count cases stay far
    // below the byte limit (33 fields sum to 188 bytes), so the count alone decides them; the "te"
    // case breaks two rules at once and shows which is reported.
    Case cases[] = {
        {"empty", HeaderBlock(), std::nullopt},
        {"32 fields pass", fields(32), std::nullopt},
        {"8192 bytes pass", std::move(exact), std::nullopt},
        {"33 fields", fields(33), "too many trailer fields: 33 exceeds 32"},
        {"8193 bytes", std::move(big), "trailer block too large: 8193 exceeds 8192 bytes"},
        {"forbidden name lower-cased", fields(1, "Content-Length"), "forbidden trailer field: content-length"},
        {"forbidden before count", fields(40, "te"), "forbidden trailer field: te"},
        {"host", fields(2, "HOST"), "forbidden trailer field: host"},
        {"expect", fields(2, "Expect"), "forbidden trailer field: expect"},
        {"proxy-authorization", fields(2, "Proxy-Authorization"), "forbidden trailer field: proxy-authorization"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken before the move, since the block's size can't be relied on afterwards.
        const std::size_t n = c.block.size();
        auto r = Trailers::validate(std::move(c.block), kMaxTrailerFields, kMaxTrailerBytes);
        ASSERT_EQ(r.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error().display(), *c.error);
        }
        else EXPECT_EQ(r.value().block().size(), n);
    }
}

// Every name a trailer may not carry, however it is spelt and wherever it
// stands in the block; names that merely resemble one pass.
TEST(Trailers, RefusesEachForbiddenName) {
    // Repeats the names instead of sharing the table in trailers.cpp, so removing an entry there
    // fails this test.
    const char* const forbidden[] = {
        "Content-Length",   "Transfer-Encoding",  "Trailer",             "TE",      "Connection", "Keep-Alive",
        "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Upgrade", "Host",       "Expect",
    };
    for (const char* name : forbidden) {
        const std::string lower = ascii::to_lower(name);
        for (const std::string& spelt : {std::string(name), lower}) {
            SCOPED_TRACE(spelt);
            // The name stands last of three, behind x-f0 and x-f1, so a check of the first field
            // alone would not find it.
            auto r = Trailers::validate(fields(3, spelt), kMaxTrailerFields, kMaxTrailerBytes);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "forbidden trailer field: " + lower);
        }
    }
    // Names are compared whole: a prefix, suffix or longer word around a forbidden name is no
    // match.
    for (const char* name : {"x-te", "hosts", "content-length-x", "expected", "upgrade-insecure-requests"}) {
        EXPECT_TRUE(Trailers::validate(fields(3, name), kMaxTrailerFields, kMaxTrailerBytes)) << name;
    }
}

// Built through the factories, because validate() itself never returns InvalidField or
// InvalidLimits.
TEST(Trailers, ErrorTexts) {
    EXPECT_EQ(TrailerError::invalid_field(HeaderFieldError::InvalidValue).display(),
              "invalid trailer field: invalid header value (contains a control character)");
    EXPECT_EQ(TrailerError::invalid_limits("zero").display(), "invalid trailer limits: zero");
    const auto forbidden = TrailerError::forbidden_field("te");
    EXPECT_EQ(forbidden.kind, TrailerError::Kind::ForbiddenField);
    EXPECT_EQ(forbidden.text, "te");
}

TEST(Trailers, UsesTheCallersLimits) {
    HeaderBlock b = fields(2);
    auto r = Trailers::validate(std::move(b), 32, 0);
    ASSERT_FALSE(r);
    // Two fields of "x-f0" plus "v" make 2 * (4 + 1) = 10 bytes. A limit of 0 is applied literally
    // and does not mean unlimited.
    EXPECT_EQ(r.error(), TrailerError::too_large(10, 0));
}

}  // namespace
}  // namespace tarnwick::http
