// Authorities as in the Host header and forwarded hosts. Properties: an
// accepted authority is accepted again unchanged, and holds no byte that
// could end a header line or a URI part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "http/authority.hpp"

using namespace tarnwick::http::authority;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_authority(text);
    const auto colon = text.rfind(':');
    (void)parse_port(colon == std::string_view::npos ? std::nullopt : std::optional(text.substr(colon + 1)));
    if (!parsed) return 0;
    FUZZ_CHECK(!parsed->empty());
    for (const char c : *parsed) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b != 0x7F && c != '/' && c != '?' && c != '#' && c != '@');
    }
    FUZZ_CHECK(parse_authority(*parsed) == parsed);
    return 0;
}
