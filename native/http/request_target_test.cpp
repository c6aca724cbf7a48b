/*
 * Pins how targets split into path and query, and the texts of the form errors.
 */
#include <gtest/gtest.h>

#include "http/request_target.hpp"

namespace tarnwick::http {
namespace {

TEST(RawRequestTarget, SplitsAtFirstQuestionMark) {
    struct Case {
        std::string raw;
        std::string path;
        std::optional<std::string> query;
    };
    // Covers a second "?" kept in the query, a bare trailing "?" that yields no query, and targets
    // whose path is empty.
    const Case cases[] = {
        {"/a?b?c", "/a", "b?c"}, {"/a?", "/a", std::nullopt}, {"/a", "/a", std::nullopt},
        {"?", "", std::nullopt}, {"?x", "", "x"},             {"", "", std::nullopt},
        {"/p?q=1&r", "/p", "q=1&r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // c.raw is const here, so this picks the string_view constructor, which copies.
        const RawRequestTarget t(c.raw);
        EXPECT_EQ(t.raw(), c.raw);
        EXPECT_EQ(t.path(), c.path);
        EXPECT_EQ(t.query_present(), c.query.has_value());
        EXPECT_EQ(t.query(), c.query ? std::optional<std::string_view>(*c.query) : std::nullopt);
    }
    // Ranges survive a move of the owning text (short texts live inline).
    RawRequestTarget moved = RawRequestTarget(std::string("/x?y"));
    // Offsets make this work: path end 2 and query start 3 hold wherever the text now lives, while
    // stored views could point into the old object.
    RawRequestTarget other = std::move(moved);
    EXPECT_EQ(other.path(), "/x");
    EXPECT_EQ(other.query(), "y");
}

TEST(TargetFormError, Texts) {
    EXPECT_EQ(display(TargetFormError::Empty), "request target is empty");
    EXPECT_EQ(display(TargetFormError::MissingLeadingSlash), "request target must start with '/'");
    EXPECT_EQ(display(TargetFormError::ContainsWhitespace), "request target contains whitespace");
    EXPECT_EQ(display(TargetFormError::AbsoluteForm), "absolute URI not supported");
    EXPECT_EQ(display(TargetFormError::AuthorityForm), "authority-form URI not supported");
    EXPECT_EQ(display(TargetFormError::AsteriskForm), "asterisk-form URI not supported");
    // Fixes the last enumerator's number, so inserting one before it fails here.
    EXPECT_EQ(static_cast<int>(TargetFormError::AsteriskForm), 5);
}

}  // namespace
}  // namespace tarnwick::http
