// The authority rule the fuzz targets' models read a Host value or a
// request's authority with, written apart from the code they check: a host
// (letters, digits, "%-._") or a bracketed literal, then an optional port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace authority_model {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absent, or one or more digits of value at most 65535.
inline bool port_allowed(std::optional<std::string_view> port) {
    if (!port) return true;
    if (port->empty()) return false;
    std::uint64_t value = 0;
    for (const char c : *port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// The authority the rules accept: the text trimmed of SP and HTAB, or none.
inline std::optional<std::string_view> allowed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b < 0x20 || b == 0x7F) return std::nullopt;
        if (std::string_view("#/?@\\").find(c) != std::string_view::npos) return std::nullopt;
    }
    if (text[0] != '[') {
        const std::size_t colon = text.find(':');
        const std::string_view host = text.substr(0, colon);
        std::optional<std::string_view> port;
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            if (port->find(':') != std::string_view::npos) return std::nullopt;  // a third piece
        }
        if (host.empty() || !port_allowed(port)) return std::nullopt;
        for (const char c : host)
            if (!is_letter(c) && !is_digit(c) && std::string_view("%-._").find(c) == std::string_view::npos)
                return std::nullopt;
        return text;
    }
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = text.substr(1, close - 1);
    if (inside.empty()) return std::nullopt;
    for (const char c : inside) {
        const bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!is_digit(c) && !hex_letter && c != '.' && c != ':' && c != '%') return std::nullopt;
    }
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !port_allowed(after.substr(1)))) return std::nullopt;
    return text;
}

}  // namespace authority_model
