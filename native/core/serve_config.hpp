// The configuration of a static-file server in one record: limits, served
// root and its policy, response settings, listing bounds, error policy and
// bind address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "core/runtime_config.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::core {

// Largest bounds of the directory-listing settings.
inline constexpr std::uint64_t MAX_LISTING_RESPONSE_BYTES = 10485760;
inline constexpr std::uint64_t MAX_LISTING_ENTRIES = 10485760;

struct ServeConfig {
    // Limits, with the defaults of RuntimeLimits; a ServeConfig always carries
    // 64 active tunnels.
    Duration header_read_timeout = RuntimeLimits{}.header_read_timeout;
    Duration tls_handshake_timeout = RuntimeLimits{}.tls_handshake_timeout;
    Duration connection_total_timeout = RuntimeLimits{}.connection_total_timeout;
    Duration handler_timeout = RuntimeLimits{}.handler_timeout;
    Duration body_read_timeout = RuntimeLimits{}.body_read_timeout;
    Duration graceful_shutdown_timeout = RuntimeLimits{}.graceful_shutdown_timeout;
    Duration keep_alive_idle_timeout = RuntimeLimits{}.keep_alive_idle_timeout;
    Duration response_write_timeout = RuntimeLimits{}.response_write_timeout;
    std::uint64_t max_connections = RuntimeLimits{}.max_connections;
    std::uint64_t max_file_streams = RuntimeLimits{}.max_file_streams;
    std::uint64_t max_in_flight_requests = RuntimeLimits{}.max_in_flight_requests;
    std::uint64_t max_request_body_bytes = RuntimeLimits{}.max_request_body_bytes;
    std::uint64_t stream_chunk_size = RuntimeLimits{}.stream_chunk_size;
    std::uint64_t max_buf_size = RuntimeLimits{}.max_buf_size;
    std::uint64_t max_headers = RuntimeLimits{}.max_headers;
    std::uint64_t max_header_bytes = RuntimeLimits{}.max_header_bytes;
    std::uint64_t max_request_target_bytes = RuntimeLimits{}.max_request_target_bytes;
    std::optional<std::uint64_t> max_requests_per_connection;  // absent: unlimited

    std::uint64_t max_listing_entries = 4096;
    std::uint64_t max_listing_response_bytes = 1048576;
    std::uint64_t max_extra_response_headers = 32;
    std::uint64_t max_extra_response_header_bytes = 8192;

    std::string root = ".";
    std::string default_content_type = "application/octet-stream";
    std::vector<HeaderPair> extra_response_headers;
    boost::asio::ip::tcp::endpoint bind_address{boost::asio::ip::make_address_v4("127.0.0.1"), 8000};
    staticfiles::StaticPolicy static_policy;
    ErrorPolicy error_policy = ErrorPolicy::Minimal;

    static constexpr std::uint64_t ACTIVE_TUNNELS = 64;

    // The limit issues, then the listing bounds; empty when valid. The
    // response settings are checked by the server build.
    std::vector<ConfigIssue> validate() const;
    RuntimeLimits limits() const;
    // Validates and derives the runtime configuration: default response
    // policy but this error policy, default proxy settings, no TLS.
    Result<RuntimeConfig, ServerError> to_runtime_config() const;
};

}  // namespace tarnwick::core
