// UTF-8 rules: strict validation, lossy repair and Unicode White_Space trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

// Strict: refuses overlong forms, surrogates (U+D800..U+DFFF), code points
// above U+10FFFF and truncated sequences.
bool is_valid(std::string_view s) noexcept;

// Length of the longest valid UTF-8 prefix of s.
std::size_t valid_prefix_length(std::string_view s) noexcept;

// Valid UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string lossy(std::string_view s);

// Decodes one scalar at s[pos], advancing pos; an invalid or truncated
// sequence gives U+FFFD and advances one byte.
char32_t decode_at(std::string_view s, std::size_t& pos) noexcept;
void append_code_point(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp) noexcept;
// Trims White_Space code points at both ends; invalid bytes are kept.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

}  // namespace tarnwick::utf8
