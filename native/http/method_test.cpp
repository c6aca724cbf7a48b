/*
 * Checks that a method is any non-empty token kept byte for byte, and that the rules built on it
 * compare the whole text with case. Parsing is tried first with good and bad texts, then the
 * ready-made methods and the GET and HEAD rules.
 */
#include <gtest/gtest.h>

#include "http/method.hpp"

namespace tarnwick::http {
namespace {

TEST(Method, Parse) {
    struct Case {
        std::string text;
        std::optional<MethodParseError> error;
    };
    // The 5000 character method shows that length alone is no ground for refusal. The refused
    // texts hold a space, non-ASCII bytes, a carriage return or parentheses, none of which a token
    // may contain.
    const Case cases[] = {
        {"GET", std::nullopt},
        {"get", std::nullopt},
        {"M-SEARCH", std::nullopt},
        {std::string(5000, 'X'), std::nullopt},
        {"", MethodParseError::Empty},
        {"GE T", MethodParseError::InvalidCharacters},
        {"G\xC3\x89T", MethodParseError::InvalidCharacters},
        {"GET\r", MethodParseError::InvalidCharacters},
        {"(GET)", MethodParseError::InvalidCharacters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = Method::parse(c.text);
        ASSERT_EQ(r.ok(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
        }
        else EXPECT_EQ(r.value().as_str(), c.text);
    }
    EXPECT_EQ(display(MethodParseError::Empty), "method must not be empty");
    EXPECT_EQ(display(MethodParseError::InvalidCharacters), "method contains invalid characters");
}

TEST(Method, ConstantsAndRules) {
    EXPECT_EQ(Method::get().as_str(), "GET");
    EXPECT_EQ(Method::put().as_str(), "PUT");
    EXPECT_EQ(Method::head().as_str(), "HEAD");
    EXPECT_EQ(Method::post().as_str(), "POST");
    EXPECT_EQ(Method::patch().as_str(), "PATCH");
    EXPECT_EQ(Method::delete_().as_str(), "DELETE");

    struct Case {
        const char* text;
        bool static_ok;
        bool head;
    };
    // "GETX" guards against a prefix match and the lower-case texts against folding case.
    const Case cases[] = {
        {"GET", true, false}, {"HEAD", true, true}, {"get", false, false},
        {"head", false, false}, {"POST", false, false}, {"GETX", false, false},
    };
    for (const Case& c : cases) {
        // Each text here is a valid token, so taking the value without a check is sound.
        const Method m = Method::parse(c.text).value();
        EXPECT_EQ(m.permits_static_resolution(), c.static_ok) << c.text;
        EXPECT_EQ(m.is_head(), c.head) << c.text;
    }
    EXPECT_NE(Method::parse("get").value(), Method::get());
}

}  // namespace
}  // namespace tarnwick::http
