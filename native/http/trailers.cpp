/*
 * Checks a trailer block against a table of refused names and two caller-supplied limits, then
 * wraps it in a Trailers value, and turns the errors into text. Since the constructor is private,
 * validate() is the way from a raw block to a Trailers.
 */
#include "http/trailers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace tarnwick::http {

namespace {
// Entries must stay lower-case, because the matching entry itself becomes the error text.
constexpr std::array<std::string_view, 12> kForbidden = {
    "content-length",     "transfer-encoding",   "trailer", "te",   "connection", "keep-alive",
    "proxy-connection",   "proxy-authenticate",  "proxy-authorization", "upgrade", "host", "expect",
};
}  // namespace

std::string TrailerError::display() const {
    switch (kind) {
        case Kind::InvalidField: return fmt::format("invalid trailer field: {}", http::display(field_error));
        case Kind::ForbiddenField: return fmt::format("forbidden trailer field: {}", text);
        case Kind::TooManyFields: return fmt::format("too many trailer fields: {} exceeds {}", amount, limit);
        case Kind::TooLarge: return fmt::format("trailer block too large: {} exceeds {} bytes", amount, limit);
        case Kind::InvalidLimits: return fmt::format("invalid trailer limits: {}", text);
    }
    // Reached just for a kind outside the enumerators.
    return {};
}

Result<Trailers, TrailerError> Trailers::validate(HeaderBlock block, std::uint64_t max_fields,
                                                  std::uint64_t max_bytes) {
    for (const HeaderField& f : block) {
        const auto hit = std::find_if(kForbidden.begin(), kForbidden.end(),
                                      [&f](std::string_view n) { return ascii::equals_ignore_case(f.name, n); });
        // Reports the table's spelling, so "HOST" in the block gives "host" in the error.
        if (hit != kForbidden.end()) return Err{TrailerError::forbidden_field(std::string(*hit))};
    }
    // Both limits are inclusive: with a limit of 32, 32 fields pass and 33 fail.
    if (block.size() > max_fields) return Err{TrailerError::too_many_fields(block.size(), max_fields)};
    const std::uint64_t bytes = block.byte_size();
    if (bytes > max_bytes) return Err{TrailerError::too_large(bytes, max_bytes)};
    return Trailers(std::move(block));
}

}  // namespace tarnwick::http
