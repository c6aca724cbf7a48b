/*
 * Turns the flat static-server record into the limits and configuration that the runtime works
 * with. limits() copies the fields over, validate() runs the shared limit checks on that result
 * and adds the listing bounds, and to_runtime_config() builds a configuration only when no issue
 * was found.
 */
#include "core/serve_config.hpp"

#include <fmt/format.h>

namespace tarnwick::core {

namespace {

// Adds at most one issue. Both ends are inclusive: 1 and max pass, 0 and max + 1 do not.
void check_listing_bound(std::vector<ConfigIssue>& issues, std::string_view field, std::uint64_t v,
                         std::uint64_t max, std::string_view remark) {
    if (v == 0)
        ConfigIssue::push(issues, field, "> 0", "0");
    else if (v > max)
        ConfigIssue::push(issues, field, fmt::format("<= {} ({})", max, remark), fmt::format("{}", v));
}

}  // namespace

// Copied field by field, so a limit added to RuntimeLimits keeps its default here until it is
// given a line.
RuntimeLimits ServeConfig::limits() const {
    RuntimeLimits l;
    l.max_connections = max_connections;
    l.max_file_streams = max_file_streams;
    l.header_read_timeout = header_read_timeout;
    l.tls_handshake_timeout = tls_handshake_timeout;
    l.connection_total_timeout = connection_total_timeout;
    l.handler_timeout = handler_timeout;
    l.body_read_timeout = body_read_timeout;
    l.graceful_shutdown_timeout = graceful_shutdown_timeout;
    l.stream_chunk_size = stream_chunk_size;
    l.max_request_body_bytes = max_request_body_bytes;
    l.max_buf_size = max_buf_size;
    l.max_headers = max_headers;
    l.max_header_bytes = max_header_bytes;
    l.max_request_target_bytes = max_request_target_bytes;
    l.max_in_flight_requests = max_in_flight_requests;
    l.keep_alive_idle_timeout = keep_alive_idle_timeout;
    l.max_requests_per_connection = max_requests_per_connection;
    l.response_write_timeout = response_write_timeout;
    l.max_active_tunnels = ACTIVE_TUNNELS;
    return l;
}

std::vector<ConfigIssue> ServeConfig::validate() const {
    std::vector<ConfigIssue> issues = limits().validate();
    check_listing_bound(issues, "max_listing_response_bytes", max_listing_response_bytes, MAX_LISTING_RESPONSE_BYTES,
                        "10 MiB");
    check_listing_bound(issues, "max_listing_entries", max_listing_entries, MAX_LISTING_ENTRIES, "entries");
    return issues;
}

Result<RuntimeConfig, ServerError> ServeConfig::to_runtime_config() const {
    // All issues go into one configuration error, so a caller sees them together.
    if (auto issues = validate(); !issues.empty()) return Err{ServerError::config(join_issues(issues))};
    RuntimeConfig cfg;
    cfg.limits = limits();
    cfg.bind_address = bind_address;
    // The braces fill the policy by position, so reordering its members would change what is set
    // here.
    cfg.response_policy = ResponsePolicy{DatePolicy::System, {}, std::nullopt, error_policy};
    cfg.proxy = RuntimeConfig::default_proxy_settings();
    return cfg;
}

}  // namespace tarnwick::core
