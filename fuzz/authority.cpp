// Authorities as in the Host header and forwarded hosts. Properties:
// parse_authority accepts exactly what a plain reading of the host and port
// rules (authority_model.hpp) accepts, and returns the trimmed text;
// parse_port accepts exactly the ports those rules accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authority_model.hpp"
#include "check.hpp"
#include "http/authority.hpp"

using namespace tarnwick::http::authority;

using authority_model::allowed;
using authority_model::port_allowed;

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
