// Why a request path is refused, and the two flags that steer path checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::staticfiles {

// Seventeen kinds, values 0 to 16. Kinds 0 to 6 describe a malformed request
// (the static responder answers 400), kinds 7 to 16 a well-formed request
// refused by policy (403). The path parser never produces SymlinkDenied or
// RootEscapeDenied (resolution does), and nothing produces AbsolutePath.
class PathErrorKind {
public:
    enum Value : std::uint8_t {
        EmptyPath = 0,
        PathTooLong = 1,
        UnsupportedUriForm = 2,
        MalformedPercentEncoding = 3,
        InvalidUtf8 = 4,
        NulByte = 5,
        ControlCharacter = 6,
        AbsolutePath = 7,
        TraversalDenied = 8,
        CurrentComponent = 9,
        SeparatorAmbiguity = 10,
        DotfileDenied = 11,
        WindowsPrefixDenied = 12,
        WindowsReservedNameDenied = 13,
        WindowsAlternateStreamDenied = 14,
        SymlinkDenied = 15,
        RootEscapeDenied = 16,
    };
    static constexpr std::size_t kCount = 17;

    constexpr PathErrorKind() noexcept = default;
    constexpr PathErrorKind(Value v) noexcept : value_(v) {}
    // The kind of a number 0 to 16; none for any other number.
    static constexpr std::optional<PathErrorKind> from_value(std::uint8_t v) noexcept {
        if (v >= kCount) return std::nullopt;
        return PathErrorKind(static_cast<Value>(v));
    }

    constexpr operator Value() const noexcept { return value_; }
    constexpr Value value() const noexcept { return value_; }

    // snake_case code, e.g. "traversal_denied".
    constexpr std::string_view code() const noexcept { return kCodes[value_]; }
    // Display text, e.g. "parent component (..)".
    constexpr std::string_view message() const noexcept { return kMessages[value_]; }
    constexpr std::string_view display() const noexcept { return message(); }
    // Kinds 0 to 6: the request itself is malformed.
    constexpr bool is_malformed_request() const noexcept { return value_ <= ControlCharacter; }
    // The status the static responder gives a request refused with this kind.
    constexpr std::uint16_t responder_status() const noexcept { return is_malformed_request() ? 400 : 403; }

private:
    static constexpr std::array<std::string_view, kCount> kCodes = {
        "empty_path",
        "path_too_long",
        "unsupported_uri_form",
        "malformed_percent_encoding",
        "invalid_utf8",
        "nul_byte",
        "control_character",
        "absolute_path",
        "traversal_denied",
        "current_component",
        "separator_ambiguity",
        "dotfile_denied",
        "windows_prefix_denied",
        "windows_reserved_name_denied",
        "windows_alternate_stream_denied",
        "symlink_denied",
        "root_escape_denied",
    };
    static constexpr std::array<std::string_view, kCount> kMessages = {
        "empty path",
        "path too long",
        "unsupported URI form",
        "malformed percent encoding",
        "invalid UTF-8",
        "NUL byte in path",
        "control character in path",
        "absolute path",
        "parent component (..)",
        "current component (.)",
        "separator ambiguity",
        "dotfile denied",
        "Windows prefix denied",
        "Windows reserved name denied",
        "Windows alternate stream denied",
        "symlink denied by policy",
        "canonical path escapes root",
    };

    Value value_ = EmptyPath;
};

// The two flags of the path checks, passed by value. The defaults are those
// of a fresh policy object; the static responder always refuses backslashes
// and takes allow_dotfiles from its root's policy.
struct PathPolicy {
    bool allow_dotfiles = false;
    bool reject_backslash = true;
    friend bool operator==(const PathPolicy&, const PathPolicy&) = default;
};

}  // namespace tarnwick::staticfiles
