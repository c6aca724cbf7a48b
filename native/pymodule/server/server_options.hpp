// The configuration of a Python Server: the 37 keyword options converted,
// checked and stored at construction, and the runtime configuration a start
// builds from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "core/runtime_config.hpp"
#include "core/serve_config.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/python.hpp"
#include "pymodule/server/handler_service.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

// Fixed parts of a Python server's configuration that are not options.
inline constexpr std::uint64_t kTlsHandshakeTimeoutSecs = 10;
inline constexpr std::uint64_t kStreamChunkSize = 131072;
inline constexpr std::uint64_t kMaxActiveTunnels = 64;

struct ServerOptions {
    std::optional<std::string> root;  // none for a handler server
    std::string bind;
    boost::asio::ip::tcp::endpoint bind_addr;
    std::uint16_t port = 8000;
    bool public_ok = false;
    staticfiles::StaticPolicy static_policy;

    std::uint64_t max_connections = 64;
    std::uint64_t max_file_streams = 32;
    std::uint64_t max_python_callbacks = 8;
    std::uint64_t max_in_flight_requests = 64;
    std::uint64_t max_buf_size = 65536;
    std::uint64_t max_headers = 100;
    std::uint64_t max_header_bytes = 32768;
    std::uint64_t max_request_target_bytes = 8192;
    std::uint64_t max_request_body_bytes = 0;
    std::optional<std::uint64_t> max_requests_per_connection;
    RequestBodyMode request_body_mode = RequestBodyMode::Reject;

    // Whole seconds as given; handler and body time-outs uncapped.
    Duration header_timeout = Duration::from_secs(10);
    Duration connection_total_timeout = Duration::from_secs(60);
    Duration handler_timeout = Duration::from_secs(30);
    Duration graceful_shutdown_timeout = Duration::from_secs(10);
    Duration body_timeout = Duration::from_secs(30);
    Duration keep_alive_idle_timeout = Duration::from_secs(60);
    Duration response_write_timeout = Duration::from_secs(30);

    std::string default_content_type = "application/octet-stream";
    std::vector<core::HeaderPair> extra_response_headers;
    std::vector<std::string> stripped_response_headers;
    std::optional<std::string> server_header;
    core::DatePolicy date_policy = core::DatePolicy::System;
    core::ErrorPolicy error_policy = core::ErrorPolicy::Minimal;
    std::vector<std::string> trusted_proxies;
    bool trust_unix_local = false;
    bool proxy_protocol = false;
    bool forwarded_standard = false;
    bool forwarded_legacy = false;
    core::SharedTlsServerConfig tls_config;
};

// What a constructor call yields: the options and the handler (null for a
// static server).
struct ParsedServerArgs {
    ServerOptions options;
    PyRef handler;
};

// Converts and checks the constructor's arguments in order; raises the first
// failure (ValueError, OSError, TypeError or OverflowError). Needs the
// interpreter lock.
ParsedServerArgs parse_server_args(PyObject* args, PyObject* kwargs);

// The limits with the handler and body time-outs lowered to a non-zero
// connection total; `capped` tells whether either was lowered.
core::RuntimeLimits server_limits(const ServerOptions& o, bool* capped = nullptr);

// The runtime configuration of a start (trusted peers parsed again), or the
// ValueError message of a trusted-proxy entry that no longer parses.
Result<core::RuntimeConfig, std::string> server_runtime_config(const ServerOptions& o, bool* capped);

// The serve configuration of a static server.
core::ServeConfig server_serve_config(const ServerOptions& o);

}  // namespace tarnwick::py
