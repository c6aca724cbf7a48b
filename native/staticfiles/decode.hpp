// Byte-level rules for request paths: percent-decoding, splitting into
// components and the per-component checks. Pure functions, no file access.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "staticfiles/path_policy.hpp"

namespace tarnwick::staticfiles::decode {

// Value 0 to 15 of a byte 0-9, a-f or A-F; none for any other byte.
std::optional<unsigned> hex_digit(unsigned char b) noexcept;

// Percent-decodes bytes left to right and reports the first problem met:
// a "%" without two hex digits after it (MalformedPercentEncoding); a
// decoded or raw 0x00 (NulByte); a decoded "/" or "\" (SeparatorAmbiguity,
// whatever the backslash policy); a decoded or raw 0x01-0x1F or 0x7F
// (ControlCharacter). The result must be valid UTF-8 (else InvalidUtf8).
Result<std::string, PathErrorKind> percent_decode(std::string_view text);

// The non-empty pieces of a text between "/" characters, in order, as
// views into the text: walked without copying them.
class PathComponents {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = std::string_view;
        using reference = std::string_view;
        using pointer = void;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        std::string_view operator*() const noexcept { return current_; }
        iterator& operator++() noexcept {
            advance();
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            advance();
            return before;
        }
        // Iterators of one text are equal when they stand at the same piece.
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.current_.data() == b.current_.data() && a.current_.size() == b.current_.size();
        }

    private:
        friend class PathComponents;
        explicit iterator(std::string_view rest) noexcept : rest_(rest) { advance(); }
        // Inline: a request's path is walked piece by piece twice (checked,
        // then opened), each piece a step.
        void advance() noexcept {
            const char* at = rest_.data();
            const char* const end = at + rest_.size();
            while (at != end && *at == '/') ++at;
            if (at == end) {
                current_ = {};
                rest_ = {};
                return;
            }
            const auto* slash = static_cast<const char*>(std::memchr(at, '/', static_cast<std::size_t>(end - at)));
            const char* const piece_end = slash ? slash : end;
            current_ = std::string_view(at, static_cast<std::size_t>(piece_end - at));
            rest_ = std::string_view(piece_end, static_cast<std::size_t>(end - piece_end));
        }

        std::string_view rest_;     // the text after the current piece
        std::string_view current_;  // empty with a null start at the end
    };

    explicit PathComponents(std::string_view text) noexcept : text_(text) {}
    iterator begin() const noexcept { return iterator(text_); }
    iterator end() const noexcept { return iterator(); }

private:
    std::string_view text_;
};

// The non-empty pieces of text between "/" characters, in order.
std::vector<std::string> split_components(std::string_view text);

// Every check of one component, in order: NUL, control character, "/",
// "." and "..", backslash (when refused), leading dot (unless allowed),
// encoded dots, then the Windows name rules.
Result<void, PathErrorKind> check_component(std::string_view component, bool allow_dotfiles,
                                            bool reject_backslash);
// The policy tail of check_component: backslash (when refused), leading dot
// (unless allowed), a "%" that decodes once more to "." or "..", then the
// Windows name rules. For callers that ran their own checks for NUL,
// control characters, "/", "." and "..".
Result<void, PathErrorKind> check_component_policy(std::string_view component, bool allow_dotfiles,
                                                   bool reject_backslash);
// check_component for a component known to hold no NUL, control
// character, "/", "\\", "%" or ":" (those rules cannot fail): the rest in
// the same order.
Result<void, PathErrorKind> check_plain_component(std::string_view component, bool allow_dotfiles);
// The first failing component decides.
Result<void, PathErrorKind> check_components(std::span<const std::string> components, bool allow_dotfiles,
                                             bool reject_backslash);

// Windows name rules, applied on every platform: a drive prefix ("c:..."),
// any ":" (alternate data stream), a reserved device name as the stem
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, ASCII case ignored), or a
// trailing "." or space.
Result<void, PathErrorKind> check_windows_component(std::string_view component);

}  // namespace tarnwick::staticfiles::decode
