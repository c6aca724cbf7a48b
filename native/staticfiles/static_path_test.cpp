// Request path decoding, normalisation and the component checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "staticfiles/decode.hpp"
#include "staticfiles/static_path.hpp"

namespace tarnwick::staticfiles {
namespace {

using K = PathErrorKind;

// The row index doubles as the numeric value of the kind, so the rows must stand in the order of
// the enum. A kind added in the middle needs its row at the same place, or each row after it fails
// the value check.
TEST(PathErrorKind, CodesMessagesAndStatuses) {
    struct Row {
        K kind;
        std::string_view code;
        std::string_view message;
        // The first seven rows, from EmptyPath to ControlCharacter, answer 400; the other ten
        // answer 403.
        std::uint16_t status;
    };
    const Row rows[] = {
        {K::EmptyPath, "empty_path", "empty path", 400},
        {K::PathTooLong, "path_too_long", "path too long", 400},
        {K::UnsupportedUriForm, "unsupported_uri_form", "unsupported URI form", 400},
        {K::MalformedPercentEncoding, "malformed_percent_encoding", "malformed percent encoding", 400},
        {K::InvalidUtf8, "invalid_utf8", "invalid UTF-8", 400},
        {K::NulByte, "nul_byte", "NUL byte in path", 400},
        {K::ControlCharacter, "control_character", "control character in path", 400},
        {K::AbsolutePath, "absolute_path", "absolute path", 403},
        {K::TraversalDenied, "traversal_denied", "parent component (..)", 403},
        {K::CurrentComponent, "current_component", "current component (.)", 403},
        {K::SeparatorAmbiguity, "separator_ambiguity", "separator ambiguity", 403},
        {K::DotfileDenied, "dotfile_denied", "dotfile denied", 403},
        {K::WindowsPrefixDenied, "windows_prefix_denied", "Windows prefix denied", 403},
        {K::WindowsReservedNameDenied, "windows_reserved_name_denied", "Windows reserved name denied", 403},
        {K::WindowsAlternateStreamDenied, "windows_alternate_stream_denied", "Windows alternate stream denied", 403},
        {K::SymlinkDenied, "symlink_denied", "symlink denied by policy", 403},
        {K::RootEscapeDenied, "root_escape_denied", "canonical path escapes root", 403},
    };
    // kCount is one past the last value, so 17 rows cover the values 0 to 16. A new kind without a
    // row stops the test here, before the loop could pass on an incomplete table.
    ASSERT_EQ(std::size(rows), K::kCount);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(static_cast<std::size_t>(r.kind.value()), i);
        EXPECT_EQ(r.kind.code(), r.code);
        EXPECT_EQ(r.kind.message(), r.message);
        EXPECT_EQ(r.kind.display(), r.message);
        EXPECT_EQ(r.kind.responder_status(), r.status) << r.code;
        // Converts the number back to a kind and must meet the same one. The ASSERT guards the
        // dereference that follows it.
        auto back = K::from_value(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, r.kind);
    }
    // 17 is kCount itself, which KeptCheck::error uses to mean that a target passed, so it must
    // not convert to a kind. 255 is the largest value the byte can hold.
    EXPECT_FALSE(K::from_value(17).has_value());
    EXPECT_FALSE(K::from_value(255).has_value());
}

// One target under one policy with its expected outcome. When `error` is set, run() compares only
// the error and never looks at `decoded` or `components`, which fails() leaves empty.
struct ParseCase {
    std::string target;
    bool allow_dotfiles;
    bool reject_backslash;
    // Either the decoded path and its components, or the error.
    std::string decoded;
    std::vector<std::string> components;
    std::optional<K> error;
};

// The policy comes last, with the same defaults as the members of StaticPath (dot-files refused,
// backslash rejected), so a row names it only when it departs from them.
ParseCase ok(std::string target, std::string decoded, std::vector<std::string> components,
             bool allow_dotfiles = false, bool reject_backslash = true) {
    return {std::move(target), allow_dotfiles, reject_backslash, std::move(decoded), std::move(components),
            std::nullopt};
}
// The target is a std::string so that it can hold a NUL, but a row must then give the length
// itself: std::string("/a?x=\0", 6) keeps all six bytes, while the bare literal would end before
// the NUL and test another target.
ParseCase fails(std::string target, K kind, bool allow_dotfiles = false, bool reject_backslash = true) {
    return {std::move(target), allow_dotfiles, reject_backslash, {}, {}, kind};
}

// StaticPath::parse itself goes through CheckedPath::parse, so for a target of at most 80 bytes
// that fails or needs no decoding, the second call is normally answered from the entry the first
// one left in this thread. Each such row thus compares a full check with a kept one. A failed
// ASSERT returns from this function, so the cases after it are not run; the trace names the case
// that stopped it.
void run(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << testing::PrintToString(c.target) << " dotfiles "
                                        << c.allow_dotfiles << " backslash " << c.reject_backslash);
        auto r = StaticPath::parse(c.target, c.allow_dotfiles, c.reject_backslash);
        // The checked path, which keeps a path that needs no decoding in the
        // target, decides the same.
        const auto checked = CheckedPath::parse(c.target, c.allow_dotfiles, c.reject_backslash);
        if (c.error) {
            // The streamed text is evaluated only when the assertion fails, which is just when the
            // result holds a value, so value() is not called on an error.
            ASSERT_FALSE(r.ok()) << "parsed as " << r.value().decoded_path;
            EXPECT_EQ(r.error().code(), c.error->code());
            ASSERT_FALSE(checked.ok()) << "checked as " << checked->text();
            EXPECT_EQ(checked.error().code(), c.error->code());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().code();
        EXPECT_EQ(r->decoded_path, c.decoded);
        // These are owned copies made by split_components, while the pieces compared further down
        // are walked in place over the checked text; both ways of splitting must agree.
        EXPECT_EQ(r->components, c.components);
        EXPECT_EQ(r->allow_dotfiles, c.allow_dotfiles);
        EXPECT_EQ(r->reject_backslash, c.reject_backslash);
        ASSERT_TRUE(checked.ok()) << checked.error().code();
        EXPECT_EQ(checked->text(), c.decoded);
        // Both iterators are taken from this one object, since each call of components() returns a
        // new one. The pieces point into the case's target or into the decoded text of `checked`,
        // and both outlive the comparison.
        const decode::PathComponents pieces = checked->components();
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.components);
    }
}

TEST(StaticPath, Table) {
    // One slash and 8191 letters make 8192 bytes, exactly kMaxTargetLength. fill() refuses only
    // sizes above the limit, so this one passes, and the same text with one more "a" (8193) is
    // PathTooLong.
    const std::string max_len = "/" + std::string(8191, 'a');
    // Rows that break two rules at once pin the order of the checks. 8193 times "x" is too long
    // and also lacks the leading slash, and the length wins; "x" with a NUL reports the NUL, not
    // the form. Encoded twice, "/%252e%252e/x" decodes once to "/%2e%2e/x", and the component
    // check must still see the parent component in it. "/a//\xFF" has no "%", yet its double slash
    // sends it through decoding, which must refuse the bad byte as the direct way does.
    run({
        // Shapes and normalisation.
        ok("/", "/", {}),
        ok("/a/b/", "/a/b/", {"a", "b"}),
        ok("/a//b", "/a/b", {"a", "b"}),
        ok("/a///b//", "/a/b/", {"a", "b"}),
        ok("/a%20b", "/a b", {"a b"}),
        ok("/a?x=%00", "/a", {"a"}),
        ok("/a?", "/a", {"a"}),
        // The query is neither decoded nor held to UTF-8.
        ok("/a/b?x//y%zz", "/a/b", {"a", "b"}),
        ok("/a?\xFF", "/a", {"a"}),
        ok("/%41?\xFF", "/A", {"A"}),
        ok("/%C3%A9", "/\xC3\xA9", {"\xC3\xA9"}),
        ok("/\xC3\xA9/", "/\xC3\xA9/", {"\xC3\xA9"}),
        ok("/%C2%85", "/\xC2\x85", {"\xC2\x85"}),  // U+0085 is not a control character here
        ok("/%25zz", "/%zz", {"%zz"}),
        ok("/%41", "/A", {"A"}),
        ok(max_len, max_len, {max_len.substr(1)}),
        // Whole-target checks come first, in their order.
        fails(max_len + "a", K::PathTooLong),
        fails(std::string(8193, 'x'), K::PathTooLong),
        fails("", K::EmptyPath),
        fails(std::string("/a?x=\0", 6), K::NulByte),
        fails(std::string("x\0", 2), K::NulByte),
        fails("*", K::UnsupportedUriForm),
        fails("http://example.com/a", K::UnsupportedUriForm),
        fails("host:80", K::UnsupportedUriForm),
        fails("a/b", K::UnsupportedUriForm),
        fails("//x", K::UnsupportedUriForm),
        fails("/a b", K::UnsupportedUriForm),
        fails("/a?x y", K::UnsupportedUriForm),
        fails("/a\x01", K::UnsupportedUriForm),
        fails("/a\x7F", K::UnsupportedUriForm),
        // Percent-decoding.
        fails("/%4", K::MalformedPercentEncoding),
        fails("/%", K::MalformedPercentEncoding),
        fails("/a%", K::MalformedPercentEncoding),
        fails("/%G0", K::MalformedPercentEncoding),
        fails("/%0G", K::MalformedPercentEncoding),
        fails("/../%zz", K::MalformedPercentEncoding),  // decoding precedes the component checks
        fails("/%00", K::NulByte),
        fails("/%7F", K::ControlCharacter),
        fails("/%1F", K::ControlCharacter),
        fails("/%0a", K::ControlCharacter),
        fails("/%FF%00", K::NulByte),  // the first problem met wins over the UTF-8 check
        fails("/%FF", K::InvalidUtf8),
        fails("/\xFF", K::InvalidUtf8),          // raw byte, fast path
        fails("/\xFF?a", K::InvalidUtf8),
        fails("/a//\xFF", K::InvalidUtf8),       // raw byte, slow path
        fails("/%C0%AF", K::InvalidUtf8),        // overlong "/"
        fails("/\xC0\xAF", K::InvalidUtf8),
        fails("/%E0%80%AE", K::InvalidUtf8),     // overlong "."
        fails("/%ED%A0%80", K::InvalidUtf8),     // surrogate
        fails("/%F4%90%80%80", K::InvalidUtf8),  // above U+10FFFF
        fails("/%C3", K::InvalidUtf8),           // truncated
        // Separators.
        fails("/a%2Fb", K::SeparatorAmbiguity),
        fails("/a%2fb", K::SeparatorAmbiguity),
        fails("/a%5Cb", K::SeparatorAmbiguity),
        fails("/a%5cb", K::SeparatorAmbiguity, false, false),
        fails("/a\\b", K::SeparatorAmbiguity),
        ok("/a\\b", "/a\\b", {"a\\b"}, false, false),
        // Dots, plain and encoded once or twice.
        fails("/.", K::CurrentComponent),
        fails("/.", K::CurrentComponent, true),
        fails("/..", K::TraversalDenied),
        fails("/a/../b", K::TraversalDenied),
        fails("/a/./b", K::CurrentComponent),
        fails("/%2e%2e/x", K::TraversalDenied),
        fails("/%2E", K::CurrentComponent, true),
        fails("/%252e%252e/x", K::TraversalDenied),
        fails("/%252e", K::CurrentComponent),
        fails("/%252E%252E", K::TraversalDenied, true),
        // Dot-files.
        fails("/.git", K::DotfileDenied),
        ok("/.git", "/.git", {".git"}, true),
        fails("/.git/..", K::DotfileDenied),  // the first failing component decides
        fails("/a/.env", K::DotfileDenied),
        fails("/%2egit", K::DotfileDenied),
        ok("/.con", "/.con", {".con"}, true),
        // Windows names.
        fails("/c:x", K::WindowsPrefixDenied),
        fails("/a:b", K::WindowsPrefixDenied),
        fails("/Z:", K::WindowsPrefixDenied),
        fails("/ab:c", K::WindowsAlternateStreamDenied),
        fails("/a%3Ab", K::WindowsPrefixDenied),
        fails("/file.txt:stream", K::WindowsAlternateStreamDenied),
        fails("/aux", K::WindowsReservedNameDenied),
        fails("/LPT9.log", K::WindowsReservedNameDenied),
        fails("/d/Con.txt", K::WindowsReservedNameDenied),
        fails("/nul.tar.gz", K::WindowsReservedNameDenied),
        fails("/x.", K::WindowsReservedNameDenied),
        fails("/x%20", K::WindowsReservedNameDenied),
        fails("/a%2e%2e", K::WindowsReservedNameDenied),
        ok("/COM0", "/COM0", {"COM0"}),
        ok("/CONSOLE", "/CONSOLE", {"CONSOLE"}),
        ok("/con_x", "/con_x", {"con_x"}),
        ok("/LPT10", "/LPT10", {"LPT10"}),
    });
}

// A target checked again (a thread keeps the outcomes of short targets)
// gets the same outcome as the first time, under its own policy: targets
// that share their size and first and last bytes, and one target under
// each policy, asked for in turn, each keep their own.
TEST(CheckedPath, TargetsCheckedAgainKeepTheirOwnOutcome) {
    // Here `error` decides which half of a row counts: `last` is compared only when it is empty.
    struct Row {
        std::string target;
        bool allow_dotfiles;
        bool reject_backslash;
        std::optional<K> error;
        std::string last;  // the last component when it passes
    };
    // At 107 bytes this is over KeptCheck::kTargetRoom (80), so it is checked in full in each
    // round. Its last component begins at offset 102.
    const std::string long_ok = "/" + std::string(100, 'l') + "/x.txt";
    // kept_check() picks an entry from the size and the first and last eight bytes, without the
    // policy. The first two rows (21 bytes each) therefore share one entry, as do the next three
    // (22 bytes each), and each replaces what the one before it left. Only the full comparison of
    // bytes and policy in holds() keeps "/../" from getting the outcome of "/cc/", or ".x." with
    // dot-files allowed from getting the refusal made without them.
    const std::vector<Row> rows = {
        {"/aaaaaaaa/../bbbbbbbb", false, true, K::TraversalDenied, ""},
        {"/aaaaaaaa/cc/bbbbbbbb", false, true, std::nullopt, "bbbbbbbb"},
        {"/aaaaaaaa/.x./bbbbbbbb", false, true, K::DotfileDenied, ""},
        {"/aaaaaaaa/.x./bbbbbbbb", true, true, K::WindowsReservedNameDenied, ""},
        {"/aaaaaaaa/.xy/bbbbbbbb", true, true, std::nullopt, "bbbbbbbb"},
        {"/.env", false, true, K::DotfileDenied, ""},
        {"/.env", true, true, std::nullopt, ".env"},
        {"/a\\b", true, true, K::SeparatorAmbiguity, ""},
        {"/a\\b", true, false, std::nullopt, "a\\b"},
        {"/file.txt?x=1", false, true, std::nullopt, "file.txt"},
        {"/file.txt?x=2", false, true, std::nullopt, "file.txt"},
        {"/dir/", false, true, std::nullopt, "dir"},
        {"/", false, true, std::nullopt, ""},
        {"/%41/b", false, true, std::nullopt, "b"},
        {"/a%2Fb", false, true, K::SeparatorAmbiguity, ""},
        {long_ok, false, true, std::nullopt, "x.txt"},
    };
    // The first round fills the entries. In later rounds a row is answered from its entry if no
    // other row has taken it since, and is checked anew otherwise; the outcome must be the same
    // either way.
    for (int round = 0; round < 3; ++round) {
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << "round " << round << " target " << testing::PrintToString(r.target)
                                            << " dotfiles " << r.allow_dotfiles << " backslash "
                                            << r.reject_backslash);
            const auto checked = CheckedPath::parse(r.target, r.allow_dotfiles, r.reject_backslash);
            if (r.error) {
                ASSERT_FALSE(checked.ok()) << checked->text();
                EXPECT_EQ(checked.error(), *r.error);
                continue;
            }
            ASSERT_TRUE(checked.ok()) << checked.error().code();
            // Without a "?" find() gives npos, and substr() then takes the whole target. For
            // "/file.txt?x=1" the path is the first 9 of 13 bytes, which is also the path size the
            // entry keeps.
            const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
            // "/%41/b" is the one passing row that needs decoding, so its text is the object's own
            // string and not a slice of the target.
            EXPECT_EQ(checked->text(), path.starts_with("/%41") ? std::string_view("/A/b") : path);
            // The offset counts in the text, not in the target: in "/A/b" the last component is at
            // 3, though it stands at 5 in "/%41/b". "/dir/" gives "dir" despite the trailing
            // slash, and "/" has no component, so offset and size stay 0.
            EXPECT_EQ(checked->last_component(), r.last);
            // A path that needed no decoding stays in the very target asked for.
            if (!path.starts_with("/%41")) {
                // Compares addresses, not bytes. An entry holds its own copy of the target, and a
                // view into that copy would change as soon as another target took the entry.
                EXPECT_EQ(checked->text().data(), r.target.data());
            }
        }
    }
}

TEST(Decode, PercentDecodeAndHexDigits) {
    EXPECT_EQ(decode::percent_decode("a%41%62%c3%a9").value(), "aAb\xC3\xA9");
    EXPECT_EQ(decode::percent_decode("").value(), "");
    // The decoder takes no policy, so an encoded backslash is refused even where a raw one is
    // allowed; this is why "/a%5cb" fails in the table above with reject_backslash off.
    EXPECT_EQ(decode::percent_decode("%5C").error(), K::SeparatorAmbiguity);
    // A raw control byte gets this kind only when the decoder is called directly. In a whole
    // target, fill() refuses it earlier as UnsupportedUriForm.
    EXPECT_EQ(decode::percent_decode("a\x01").error(), K::ControlCharacter);
    EXPECT_EQ(decode::percent_decode("%%41").error(), K::MalformedPercentEncoding);
    // Goes through all 256 byte values, with -1 standing for "not a digit", so that one comparison
    // covers both outcomes: "c" and "C" must give 12, "g" must give -1.
    for (int b = 0; b < 256; ++b) {
        const auto d = decode::hex_digit(static_cast<unsigned char>(b));
        int expected = -1;
        if (b >= '0' && b <= '9') expected = b - '0';
        if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
        if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
        EXPECT_EQ(d ? static_cast<int>(*d) : -1, expected) << b;
    }
}

TEST(Decode, SplitAndCheckComponents) {
    // Leading, doubled and trailing slashes yield no empty components, so the split does not
    // depend on the text having been normalised first.
    EXPECT_EQ(decode::split_components("//a//b/c/"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(decode::split_components("x"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(decode::split_components("/").empty());
    EXPECT_TRUE(decode::split_components("").empty());

    const std::vector<std::string> good = {"a", "b.txt"};
    EXPECT_TRUE(decode::check_components(good, false, true).ok());
    // Rules of one component, in their order: NUL, control, "/", dots, backslash, dot-file.
    struct Row {
        std::string component;
        bool allow_dotfiles;
        K kind;
    };
    // Each row breaks more than one rule or sits on the border of two, so the kind shows which is
    // tried first. In "a\x01\0" the control byte stands before the NUL, yet the NUL is reported.
    // ".%2e" is a dot-file while those are refused, and turns into a parent component only once
    // they are allowed.
    const Row rows[] = {
        {std::string("a\x01\0", 3), false, K::NulByte},
        {"..\x01", false, K::ControlCharacter},
        {"a/b", false, K::SeparatorAmbiguity},
        {".", true, K::CurrentComponent},
        {"..", true, K::TraversalDenied},
        {".a\\b", false, K::SeparatorAmbiguity},
        {".%2e", false, K::DotfileDenied},
        {".%2e", true, K::TraversalDenied},
    };
    for (const Row& r : rows) {
        auto res = decode::check_component(r.component, r.allow_dotfiles, true);
        ASSERT_FALSE(res.ok()) << testing::PrintToString(r.component);
        EXPECT_EQ(res.error(), r.kind) << testing::PrintToString(r.component);
    }
    // Both "aux" and ".." are refused, for different reasons; the earlier component decides the
    // kind.
    const std::vector<std::string> second_fails = {"ok", "aux", ".."};
    EXPECT_EQ(decode::check_components(second_fails, false, true).error(), K::WindowsReservedNameDenied);
}

TEST(Decode, WindowsComponent) {
    struct Row {
        std::string_view component;
        std::optional<K> kind;
    };
    // One letter before the colon makes a prefix ("C:x"); a digit ("1:x"), two letters ("ab:") or
    // a non-ASCII character make an alternate stream. Reserved names match in any case and with
    // extensions after them ("CoM1.x.y"), but not as the start of a longer name ("auxiliary") or
    // after a leading dot (".aux").
    const Row rows[] = {
        {"c:", K::WindowsPrefixDenied},       {"C:x", K::WindowsPrefixDenied},
        {"1:x", K::WindowsAlternateStreamDenied}, {"ab:", K::WindowsAlternateStreamDenied},
        {"prn", K::WindowsReservedNameDenied}, {"CoM1.x.y", K::WindowsReservedNameDenied},
        {"lpt5", K::WindowsReservedNameDenied}, {"name ", K::WindowsReservedNameDenied},
        {"name.", K::WindowsReservedNameDenied}, {"auxiliary", std::nullopt},
        {".aux", std::nullopt},                {"a", std::nullopt},
        {"c", std::nullopt},                   {"\xC3\xA9:", K::WindowsAlternateStreamDenied},
    };
    for (const Row& r : rows) {
        auto res = decode::check_windows_component(r.component);
        if (r.kind) {
            ASSERT_FALSE(res.ok()) << r.component;
            EXPECT_EQ(res.error(), *r.kind) << r.component;
        } else {
            EXPECT_TRUE(res.ok()) << r.component;
        }
    }
}

}  // namespace
}  // namespace tarnwick::staticfiles
