// ASCII byte rules for wire and file-name bytes. Bytes are unsigned: a
// plain char is signed here, so 0xE9 would otherwise look like a control byte.
// Nothing here depends on the C locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::ascii {

constexpr unsigned char byte(char c) noexcept { return static_cast<unsigned char>(c); }

constexpr bool is_digit(unsigned char b) noexcept { return b >= '0' && b <= '9'; }
constexpr bool is_alpha(unsigned char b) noexcept { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
constexpr bool is_alnum(unsigned char b) noexcept { return is_digit(b) || is_alpha(b); }
constexpr bool is_hex_digit(unsigned char b) noexcept {
    return is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}
// Value of a hex digit, or -1.
constexpr int hex_value(unsigned char b) noexcept {
    if (is_digit(b)) return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}
// C0 controls and DEL. Bytes >= 0x80 are not controls.
constexpr bool is_control(unsigned char b) noexcept { return b < 0x20 || b == 0x7F; }
constexpr bool is_sp_htab(unsigned char b) noexcept { return b == ' ' || b == '\t'; }
// Visible ASCII (0x21..0x7E).
constexpr bool is_visible(unsigned char b) noexcept { return b >= 0x21 && b <= 0x7E; }
constexpr bool is_printable(unsigned char b) noexcept { return b >= 0x20 && b <= 0x7E; }

// RFC 9110 tchar.
constexpr bool is_tchar(unsigned char b) noexcept {
    if (is_alnum(b)) return true;
    switch (b) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}
// A non-empty sequence of tchar.
constexpr bool is_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(byte(c))) return false;
    return true;
}

constexpr unsigned char to_lower(unsigned char b) noexcept {
    return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
}
constexpr unsigned char to_upper(unsigned char b) noexcept {
    return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 32) : b;
}
std::string to_lower(std::string_view s);
void to_lower_in_place(std::string& s) noexcept;

constexpr bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(byte(a[i])) != to_lower(byte(b[i]))) return false;
    return true;
}
bool starts_with_ignore_case(std::string_view s, std::string_view prefix) noexcept;
bool ends_with_ignore_case(std::string_view s, std::string_view suffix) noexcept;
// Any byte >= 0x80 or a control?
bool is_all_ascii(std::string_view s) noexcept;

// Trim spaces and horizontal tabs at both ends (RFC 9110 OWS).
std::string_view trim_sp_htab(std::string_view s) noexcept;
std::string_view trim_sp_htab_start(std::string_view s) noexcept;
std::string_view trim_sp_htab_end(std::string_view s) noexcept;

}  // namespace tarnwick::ascii
