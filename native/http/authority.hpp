// Authorities (a host with an optional port), as in the Host header or a
// forwarded host. Validation only: IP literals are checked by character, not
// parsed as addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http::authority {

// The authority trimmed of SP and HTAB, case kept, or nothing when invalid.
std::optional<std::string> parse_authority(std::string_view text);
// An absent port is accepted; otherwise 1 or more ASCII digits of value at
// most 65535 (leading zeros allowed).
bool parse_port(std::optional<std::string_view> port) noexcept;

}  // namespace tarnwick::http::authority
