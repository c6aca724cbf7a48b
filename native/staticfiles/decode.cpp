/*
 * Decodes percent-encoded path text once and tests path components against naming rules, returning
 * the first broken rule as a PathErrorKind. A component's bytes are summarised in one pass as a
 * set of marks plus the position of its first dot, and the later tests read that summary. Tests
 * run in a fixed order, from forbidden bytes and dot names through the backslash and dotfile
 * policy to the Windows rules, so the order decides which error is reported. The entry points
 * differ in how much they expect the caller to have tested already.
 */
#include "staticfiles/decode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tarnwick::staticfiles::decode {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_reserved_device_name(std::string_view stem) noexcept {
    // Every listed name has three or four characters, so other lengths skip the search. A longer
    // name added to the list would need a wider range here.
    if (stem.size() < 3 || stem.size() > 4) return false;
    for (std::string_view name : kReservedNames)
        if (ascii::equals_ignore_case(stem, name)) return true;
    return false;
}

// What the component checks ask of a component's bytes, found in one look
// at each byte (a table of each byte's marks); the checks then run in their
// fixed order without searching the component again.
enum ByteMark : std::uint8_t { kNul = 1, kControl = 2, kSlash = 4, kBackslash = 8, kPercent = 16, kColon = 32 };
// Computed at compile time. The marks are separate bits, so or-ing them over a component tells
// which kinds of byte occur, but not where.
constexpr std::array<std::uint8_t, 256> kByteMarks = [] {
    std::array<std::uint8_t, 256> marks{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        marks[b] = static_cast<std::uint8_t>((c == 0x00 ? kNul : 0) | (ascii::is_control(c) ? kControl : 0) |
                                             (c == '/' ? kSlash : 0) | (c == '\\' ? kBackslash : 0) |
                                             (c == '%' ? kPercent : 0) | (c == ':' ? kColon : 0));
    }
    return marks;
}();

struct ComponentBytes {
    std::uint8_t marks = 0;  // every ByteMark of its bytes
    std::size_t first_dot = std::string_view::npos;

    ComponentBytes() = default;
    explicit ComponentBytes(std::string_view component) noexcept : first_dot(component.find('.')) {
        for (char c : component) marks |= kByteMarks[ascii::byte(c)];
    }
    // A component known to hold none of the marked bytes.
    static ComponentBytes unmarked(std::string_view component) noexcept {
        // The caller vouches for the bytes. If a marked byte is present after all, the backslash,
        // percent and colon tests that rely on marks will miss it.
        ComponentBytes bytes;
        bytes.first_dot = component.find('.');
        return bytes;
    }
    bool has(ByteMark mark) const noexcept { return (marks & mark) != 0; }
};

Result<void, PathErrorKind> check_windows_component(std::string_view component, const ComponentBytes& bytes) {
    // Must precede the general colon test, which would report "C:x" as an alternate stream. "ab:c"
    // has no drive letter form and falls through to that test.
    if (component.size() >= 2 && ascii::is_alpha(ascii::byte(component[0])) && component[1] == ':')
        return Err{PathErrorKind::WindowsPrefixDenied};
    if (bytes.has(kColon)) return Err{PathErrorKind::WindowsAlternateStreamDenied};
    // Only the part before the first dot counts, so "nul.tar.gz" is refused for "nul". Without a
    // dot, first_dot is npos and substr takes the whole component; "console" is too long to match.
    if (is_reserved_device_name(component.substr(0, bytes.first_dot)))
        return Err{PathErrorKind::WindowsReservedNameDenied};
    // Windows drops trailing dots and spaces, so "a.txt." could open "a.txt". This also catches
    // "con ", which the reserved name comparison does not match.
    if (!component.empty() && (component.back() == '.' || component.back() == ' '))
        return Err{PathErrorKind::WindowsReservedNameDenied};
    return {};
}

Result<void, PathErrorKind> check_component_policy(std::string_view component, const ComponentBytes& bytes,
                                                   bool allow_dotfiles, bool reject_backslash);

// A raw byte of a path: NUL and control bytes are refused.
std::optional<PathErrorKind> raw_byte_error(unsigned char b) noexcept {
    // Tested before the control range so that NUL gets its own error kind.
    if (b == 0x00) return PathErrorKind::NulByte;
    if (ascii::is_control(b)) return PathErrorKind::ControlCharacter;
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> hex_digit(unsigned char b) noexcept {
    const int v = ascii::hex_value(b);
    if (v < 0) return std::nullopt;
    return static_cast<unsigned>(v);
}

Result<std::string, PathErrorKind> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = ascii::byte(text[i]);
        if (b != '%') {
            if (auto e = raw_byte_error(b)) return Err{*e};
            out.push_back(static_cast<char>(b));
            continue;
        }
        // An escape needs three bytes counting the "%". In "a%4" only two remain at index 1, so it
        // is malformed, and the reads at i + 1 and i + 2 stay in range.
        if (text.size() - i < 3) return Err{PathErrorKind::MalformedPercentEncoding};
        auto hi = hex_digit(ascii::byte(text[i + 1]));
        auto lo = hex_digit(ascii::byte(text[i + 2]));
        if (!hi || !lo) return Err{PathErrorKind::MalformedPercentEncoding};
        const auto decoded = static_cast<unsigned char>(*hi * 16 + *lo);
        // "%2F" gives 2 * 16 + 15 = 47, which is "/". Only encoded separators are refused; literal
        // ones pass through, so decoding can't add a component boundary.
        if (decoded == '/' || decoded == '\\') return Err{PathErrorKind::SeparatorAmbiguity};
        if (auto e = raw_byte_error(decoded)) return Err{*e};
        out.push_back(static_cast<char>(decoded));
        // Together with the loop's own increment this steps over all three bytes. Decoded output
        // is not scanned again, so "%252e" becomes "%2e".
        i += 2;
    }
    // Tested on the whole output because one character may span several escapes, as "%C3%A9" does.
    if (!utf8::is_valid(out)) return Err{PathErrorKind::InvalidUtf8};
    return out;
}

std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> out;
    // Copies each component, so the result does not depend on the lifetime of text.
    for (std::string_view component : PathComponents(text)) out.emplace_back(component);
    return out;
}

Result<void, PathErrorKind> check_component(std::string_view component, bool allow_dotfiles,
                                            bool reject_backslash) {
    const ComponentBytes bytes(component);
    if (bytes.has(kNul)) return Err{PathErrorKind::NulByte};
    if (bytes.has(kControl)) return Err{PathErrorKind::ControlCharacter};
    if (bytes.has(kSlash)) return Err{PathErrorKind::SeparatorAmbiguity};
    // The dot names come before the policy, so ".." is reported as TraversalDenied and not as a
    // dotfile, and allowing dotfiles does not let it through. An empty component passes every
    // test.
    if (component == ".") return Err{PathErrorKind::CurrentComponent};
    if (component == "..") return Err{PathErrorKind::TraversalDenied};
    return check_component_policy(component, bytes, allow_dotfiles, reject_backslash);
}

// Leaves out the NUL, control, slash and dot name tests of check_component, so the caller must
// have made them.
Result<void, PathErrorKind> check_component_policy(std::string_view component, bool allow_dotfiles,
                                                   bool reject_backslash) {
    return check_component_policy(component, ComponentBytes(component), allow_dotfiles, reject_backslash);
}

// Expects a component without any marked byte and saves the scan. Dot names are still tested,
// since a dot carries no mark.
Result<void, PathErrorKind> check_plain_component(std::string_view component, bool allow_dotfiles) {
    if (component == ".") return Err{PathErrorKind::CurrentComponent};
    if (component == "..") return Err{PathErrorKind::TraversalDenied};
    return check_component_policy(component, ComponentBytes::unmarked(component), allow_dotfiles, true);
}

namespace {

Result<void, PathErrorKind> check_component_policy(std::string_view component, const ComponentBytes& bytes,
                                                   bool allow_dotfiles, bool reject_backslash) {
    if (reject_backslash && bytes.has(kBackslash)) return Err{PathErrorKind::SeparatorAmbiguity};
    if (!allow_dotfiles && !component.empty() && component.front() == '.') return Err{PathErrorKind::DotfileDenied};
    if (bytes.has(kPercent)) {
        // An encoded percent sign: the client may be hiding dots behind a
        // second layer of encoding. A second decoding that fails is no finding.
        auto again = percent_decode(component);
        // The component "%2e%2e" decodes to ".." and is denied. Any other result, such as "A" from
        // "%41", is dropped, and the tests go on with the component as given.
        if (again.ok()) {
            if (again.value() == ".") return Err{PathErrorKind::CurrentComponent};
            if (again.value() == "..") return Err{PathErrorKind::TraversalDenied};
        }
    }
    // The Windows rules apply on every platform, as nothing here depends on the build target.
    return check_windows_component(component, bytes);
}

}  // namespace

Result<void, PathErrorKind> check_components(std::span<const std::string> components, bool allow_dotfiles,
                                             bool reject_backslash) {
    // Stops at the first component that fails and returns its error; an empty list passes.
    for (const std::string& c : components) {
        auto r = check_component(c, allow_dotfiles, reject_backslash);
        if (!r) return r;
    }
    return {};
}

Result<void, PathErrorKind> check_windows_component(std::string_view component) {
    return check_windows_component(component, ComponentBytes(component));
}

}  // namespace tarnwick::staticfiles::decode
