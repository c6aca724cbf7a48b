// Authorities as in the Host header and forwarded hosts. Properties: an
// accepted authority is accepted again unchanged, and holds no byte that
// could end a header line or a URI part; a port is accepted exactly when it
// is absent or one or more digits of value at most 65535.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "http/authority.hpp"

using namespace tarnwick::http::authority;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_authority(text);
    const auto colon = text.rfind(':');
    const auto port = colon == std::string_view::npos ? std::nullopt : std::optional(text.substr(colon + 1));
    bool port_ok = true;
    if (port) {
        std::uint32_t value = 0;
        port_ok = !port->empty();
        for (const char c : *port) {
            if (c < '0' || c > '9') {
                port_ok = false;
                break;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) {
                port_ok = false;
                break;
            }
        }
    }
    FUZZ_CHECK(parse_port(port) == port_ok);
    FUZZ_CHECK(parse_port(std::nullopt));
    if (!parsed) return 0;
    FUZZ_CHECK(!parsed->empty());
    for (const char c : *parsed) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b != 0x7F && c != '/' && c != '?' && c != '#' && c != '@');
    }
    FUZZ_CHECK(parse_authority(*parsed) == parsed);
    return 0;
}
