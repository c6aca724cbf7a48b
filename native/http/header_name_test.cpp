#include "http/header_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::http {
namespace {

constexpr std::string_view kTableEntry = "x-content-type-options";

// A name in each of its forms, and at the edges of the inline room.
struct NameCase {
    const char* label;
    HeaderName (*make)();
    std::string text;
};

const NameCase kNames[] = {
    {"literal", [] { return HeaderName("content-type"); }, "content-type"},
    {"table entry", [] { return HeaderName::known(kTableEntry); }, std::string(kTableEntry)},
    {"empty", [] { return HeaderName(); }, ""},
    {"copied, short", [] { return HeaderName(std::string("X-Custom")); }, "X-Custom"},
    {"copied, fills the inline room", [] { return HeaderName(std::string(31, 'a')); }, std::string(31, 'a')},
    {"copied, one past the inline room", [] { return HeaderName(std::string(32, 'b')); }, std::string(32, 'b')},
    {"copied, longest valid", [] { return HeaderName(std::string_view(std::string(256, 'c'))); }, std::string(256, 'c')},
    {"copied, with a NUL inside", [] { return HeaderName(std::string_view("a\0b", 3)); }, std::string("a\0b", 3)},
};

// Every copy and move keeps the bytes, whatever form the name is kept in,
// and each object keeps its own: one dropped or overwritten leaves the
// others as they were (the sanitizers see a double free or a use after one).
TEST(HeaderName, CopiesAndMovesKeepTheBytes) {
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.label);
        HeaderName original = c.make();
        EXPECT_EQ(original.view(), c.text);
        EXPECT_EQ(original.size(), c.text.size());
        EXPECT_EQ(original.empty(), c.text.empty());

        auto copy = std::make_unique<HeaderName>(original);
        EXPECT_EQ(copy->view(), c.text);
        copy.reset();
        EXPECT_EQ(original.view(), c.text);

        HeaderName assigned("x");
        assigned = original;
        EXPECT_EQ(assigned.view(), c.text);
        assigned = assigned;  // NOLINT: self-assignment keeps the name
        EXPECT_EQ(assigned.view(), c.text);

        HeaderName moved(std::move(assigned));
        EXPECT_EQ(moved.view(), c.text);
        EXPECT_TRUE(assigned.empty());  // NOLINT: a moved-from name is empty

        HeaderName target(std::string(40, 'z'));  // a block of its own, released by the move
        target = std::move(moved);
        EXPECT_EQ(target.view(), c.text);
        target = std::move(target);  // NOLINT: self-move keeps the name
        EXPECT_EQ(target.view(), c.text);
        EXPECT_EQ(original.view(), c.text);
    }
}

// A list of names that regrows moves each name to new room: every name
// arrives whole, in order.
TEST(HeaderName, NamesSurviveTheirListGrowing) {
    std::vector<HeaderName> names;
    std::vector<std::string> expected;
    for (int round = 0; round < 20; ++round) {
        for (const auto& c : kNames) {
            names.push_back(c.make());
            expected.push_back(c.text);
        }
    }
    ASSERT_EQ(names.size(), expected.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i].view(), expected[i]) << i;
    const std::vector<HeaderName> copied = names;
    names.clear();
    for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i].view(), expected[i]) << i;
}

// A name the server writes itself points at its text; any other name is
// its own copy, which outlives the text it was made from.
TEST(HeaderName, WhereTheBytesAre) {
    static constexpr char kDate[] = "date";
    const HeaderName literal(kDate);
    EXPECT_EQ(literal.data(), kDate);
    EXPECT_EQ(literal.size(), 4u);
    const HeaderName known = HeaderName::known(kTableEntry);
    EXPECT_EQ(known.data(), kTableEntry.data());

    for (std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{200}}) {
        std::string text(n, 'q');
        const HeaderName name{std::string_view(text)};
        EXPECT_NE(name.data(), text.data());
        text.assign(n, 'r');
        EXPECT_EQ(name.view(), std::string(n, 'q')) << n;
    }
}

TEST(HeaderName, ComparesAsItsText) {
    const HeaderName name = HeaderName(std::string("Content-Type"));
    EXPECT_TRUE(name == "Content-Type");
    EXPECT_FALSE(name == "content-type");
    EXPECT_TRUE(name == HeaderName(std::string("Content-Type")));
    EXPECT_FALSE(name == HeaderName("Content-Typ"));
    EXPECT_EQ(std::string_view(name), "Content-Type");
    EXPECT_EQ(name.to_string(), "Content-Type");
}

}  // namespace
}  // namespace tarnwick::http
