// The settings one connection is served with: the response policy, the proxy
// settings and the limits and time-outs the driver, the request pipeline and
// the write-out read. The server core derives them from its validated
// runtime configuration; nothing here changes after a connection starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "http/header_block.hpp"
#include "http/proxy.hpp"
#include "staticfiles/static_responder.hpp"

namespace tarnwick::connection {

// Whether responses carry the server's date field.
enum class DatePolicy : std::uint8_t { System = 0, Suppress = 1 };

// Body of canonical error responses: minimal text or nothing.
using ErrorPolicy = staticfiles::ErrorPolicy;

// Response header names the server always controls and that cannot be stripped.
inline constexpr std::array<std::string_view, 12> RUNTIME_OWNED_HEADERS = {
    "date", "content-length", "transfer-encoding", "connection", "keep-alive",  "proxy-authenticate",
    "proxy-authorization", "proxy-connection", "te", "trailer", "upgrade", "content-range",
};

namespace header_names {
bool contains_ignore_ascii_case(std::string_view name, std::span<const std::string_view> names) noexcept;
// A header value as the header block accepts it (no control byte but HTAB), trimmed.
Result<std::string_view, http::HeaderFieldError> check_header_value(std::string_view value);
}  // namespace header_names

// The response policy as configured: date, stripped names, server field and
// the body of error responses.
struct ResponsePolicyConfig {
    DatePolicy date_policy = DatePolicy::System;
    std::vector<std::string> stripped_response_headers;
    std::optional<std::string> server_identification;
    ErrorPolicy error_policy = ErrorPolicy::Minimal;

    Result<void, std::string> validate() const;
    // The name in ASCII lower case, or why it cannot be stripped.
    static Result<std::string, std::string> check_stripped_header(std::string_view name);
};

// What the connection driver works from.
struct ConnectionSettings {
    std::optional<std::uint64_t> max_requests_per_connection;
    ResponsePolicyConfig response_policy;
    http::ProxySettings proxy;
    Duration header_read_timeout;
    Duration connection_total_timeout;  // zero: no total limit
    Duration handler_timeout;
    Duration body_read_timeout;
    Duration graceful_shutdown_timeout;
    Duration keep_alive_idle_timeout;
    Duration response_write_timeout;
    std::uint64_t max_request_body_bytes = 0;
    std::uint64_t max_buf_size = 0;
    std::uint64_t max_headers = 0;
    std::uint64_t max_header_bytes = 0;
    std::uint64_t max_request_target_bytes = 0;
    std::uint64_t stream_chunk_size = 0;
};

}  // namespace tarnwick::connection
