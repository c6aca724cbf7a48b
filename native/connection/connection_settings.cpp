/*
 * Checks a response policy and reports the first problem as text. validate looks at the server
 * identification, then at the stripped names in order. It drops the lower-case names that
 * check_stripped_header returns, so the configured list keeps its spelling.
 */
#include "connection/connection_settings.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace tarnwick::connection {

namespace header_names {
bool contains_ignore_ascii_case(std::string_view name, std::span<const std::string_view> names) noexcept {
    for (auto n : names)
        if (ascii::equals_ignore_case(name, n)) return true;
    return false;
}

// The result is a view into value, which must outlive it.
Result<std::string_view, http::HeaderFieldError> check_header_value(std::string_view value) {
    if (auto r = http::header_block::find_control_char(value); !r) return Err{r.error()};
    return http::header_block::trim_ows(value);
}
}  // namespace header_names

Result<std::string, std::string> ResponsePolicyConfig::check_stripped_header(std::string_view name) {
    if (auto checked = http::header_block::check_name(name); !checked)
        return Err{fmt::format("invalid stripped response header '{}': {}", name, http::display(checked.error()))};
    std::string lower = ascii::to_lower(name);
    // "Date" is lowered to "date", found in the list and refused, with the message showing the
    // name as configured.
    if (header_names::contains_ignore_ascii_case(lower, RUNTIME_OWNED_HEADERS))
        return Err{fmt::format("stripped response header is runtime-owned and cannot be denylisted: {}", name)};
    return lower;
}

Result<void, std::string> ResponsePolicyConfig::validate() const {
    if (server_identification) {
        auto value = header_names::check_header_value(*server_identification);
        if (!value) return Err{fmt::format("invalid server_identification: {}", http::display(value.error()))};
        // The value was trimmed above, so one made only of spaces arrives here empty.
        if (value->empty()) return Err{std::string("server_identification must not be empty or whitespace-only")};
    }
    for (const auto& name : stripped_response_headers)
        if (auto r = check_stripped_header(name); !r) return Err{std::move(r).error()};
    return {};
}

}  // namespace tarnwick::connection
