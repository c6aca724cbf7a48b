// Authorities as in the Host header and forwarded hosts. Properties:
// parse_authority accepts exactly what a plain reading of the host and port
// rules below accepts, and returns the trimmed text; parse_port accepts
// exactly the ports those rules accept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/authority.hpp"

using namespace tarnwick::http::authority;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absent, or one or more digits of value at most 65535.
bool port_allowed(std::optional<std::string_view> port) {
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
std::optional<std::string_view> allowed(std::string_view text) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_authority(text);
    const auto want = allowed(text);
    FUZZ_CHECK(parsed.has_value() == want.has_value());
    if (parsed) FUZZ_CHECK(*parsed == *want);

    // The port rule alone, on the text after the last colon when there is
    // one, and on the whole text.
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) FUZZ_CHECK(parse_port(text.substr(colon + 1)) == port_allowed(text.substr(colon + 1)));
    FUZZ_CHECK(parse_port(text) == port_allowed(text));
    return 0;
}
