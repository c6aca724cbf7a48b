#include "http/authority.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"

namespace tarnwick::http::authority {

namespace {

constexpr bool is_reg_name_byte(unsigned char b) noexcept {
    return ascii::is_alnum(b) || b == '%' || b == '-' || b == '.' || b == '_';
}

constexpr bool is_refused_byte(unsigned char b) noexcept {
    return b >= 0x80 || ascii::is_control(b) || b == '#' || b == '/' || b == '?' || b == '@' || b == '\\';
}

// Both classes for every byte, looked up once per byte of every request's host.
enum ByteClass : std::uint8_t { kRefused = 1, kRegName = 2 };
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        table[b] = static_cast<std::uint8_t>((is_refused_byte(c) ? kRefused : 0) | (is_reg_name_byte(c) ? kRegName : 0));
    }
    return table;
}();

bool has_class(char c, ByteClass k) noexcept { return (kByteClass[ascii::byte(c)] & k) != 0; }

bool is_ip_literal_byte(unsigned char b) noexcept {
    return ascii::is_hex_digit(b) || b == '.' || b == ':' || b == '%';
}

template <class Pred>
bool all_bytes(std::string_view s, Pred p) {
    return std::all_of(s.begin(), s.end(), [&p](char c) { return p(ascii::byte(c)); });
}

}  // namespace

namespace {

// 1 or more ASCII digits of value at most 65535, leading zeros allowed: one
// pass, as every request's Host may carry a port.
bool is_port(std::string_view digits) noexcept {
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        const unsigned char b = ascii::byte(c);
        if (!ascii::is_digit(b)) return false;
        value = value * 10 + (b - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

bool parse_port(std::optional<std::string_view> port) noexcept { return !port || is_port(*port); }

std::optional<std::string> parse_authority(std::string_view text) {
    const std::string_view s = ascii::trim_sp_htab(text);
    if (s.empty()) return std::nullopt;

    if (s.front() != '[') {
        // One pass over every request's host: a non-empty reg-name, then
        // nothing or ':' and a port. No refused byte can pass (a reg-name
        // byte is never one, and a port is digits only), nor a second ':'.
        std::size_t colon = 0;
        while (colon < s.size() && has_class(s[colon], kRegName)) ++colon;
        if (colon == 0) return std::nullopt;
        if (colon < s.size() && (s[colon] != ':' || !is_port(s.substr(colon + 1)))) return std::nullopt;
        return std::string(s);
    }

    if (std::any_of(s.begin(), s.end(), [](char c) { return has_class(c, kRefused); })) return std::nullopt;

    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = s.substr(1, close - 1);
    if (inside.empty() || inside.find('[') != std::string_view::npos) return std::nullopt;
    if (!all_bytes(inside, is_ip_literal_byte)) return std::nullopt;
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        if (!is_port(rest.substr(1))) return std::nullopt;
    }
    return std::string(s);
}

}  // namespace tarnwick::http::authority
