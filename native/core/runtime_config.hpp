// Runtime configuration of one server: limits and time-outs, response policy,
// proxy settings, bind address and TLS. Validation collects every violated
// limit as a ConfigIssue; the policy and proxy settings are checked only
// once the limits are clean.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "connection/connection_settings.hpp"
#include "core/io_failure.hpp"
#include "http/proxy.hpp"

namespace tarnwick::core {

class TlsServerConfig;  // core/tls_config.hpp
using SharedTlsServerConfig = std::shared_ptr<const TlsServerConfig>;

// One violated bound: "{field} must be {expected}: got {actual}".
struct ConfigIssue {
    std::string field;
    std::string expected;
    std::string actual;

    static void push(std::vector<ConfigIssue>& issues, std::string_view field, std::string expected,
                     std::string actual);
    std::string display() const;
};

// Every issue rendered and joined with "; ".
std::string join_issues(const std::vector<ConfigIssue>& issues);

// A duration inside an issue: "0s", "10s", "1.5s", "250ms", "1.000001s", "999ns".
std::string duration_text(Duration d);

// The largest permit count a server semaphore can hold (2^61 - 1).
inline constexpr std::uint64_t MAX_SEMAPHORE_PERMITS = 2305843009213693951ULL;

struct RuntimeLimits {
    std::uint64_t max_connections = 64;
    std::uint64_t max_file_streams = 32;
    Duration header_read_timeout = Duration::from_secs(10);
    Duration tls_handshake_timeout = Duration::from_secs(10);
    Duration connection_total_timeout = Duration::from_secs(60);  // zero: no total limit
    Duration handler_timeout = Duration::from_secs(30);
    Duration body_read_timeout = Duration::from_secs(30);
    Duration graceful_shutdown_timeout = Duration::from_secs(10);
    std::uint64_t stream_chunk_size = 131072;
    std::uint64_t max_request_body_bytes = 0;  // zero: bodies are rejected
    std::uint64_t max_buf_size = 65536;
    std::uint64_t max_headers = 100;
    std::uint64_t max_header_bytes = 32768;
    std::uint64_t max_request_target_bytes = 8192;
    std::uint64_t max_in_flight_requests = 64;
    Duration keep_alive_idle_timeout = Duration::from_secs(60);
    std::optional<std::uint64_t> max_requests_per_connection;  // absent: unlimited
    Duration response_write_timeout = Duration::from_secs(30);
    std::uint64_t max_active_tunnels = 64;

    // Every violated bound, in a fixed order; empty when all hold.
    std::vector<ConfigIssue> validate() const;
};

using connection::DatePolicy;
using connection::RUNTIME_OWNED_HEADERS;
using ErrorPolicy = staticfiles::ErrorPolicy;
using ResponsePolicy = connection::ResponsePolicyConfig;

namespace header_names {
using connection::header_names::contains_ignore_ascii_case;
}  // namespace header_names

using HeaderPair = std::pair<std::string, std::string>;

namespace config {
// Checks the static service's default content type and extra response headers.
Result<void, std::string> validate_response_settings(std::string_view default_content_type,
                                                     std::span<const HeaderPair> extra_headers,
                                                     std::uint64_t max_headers, std::uint64_t max_bytes);
// The same with at most 32 extra headers of at most 8192 bytes together.
Result<void, std::string> validate_response_settings_default_limits(std::string_view default_content_type,
                                                                    std::span<const HeaderPair> extra_headers);
}  // namespace config

// The core's error value.
class ServerError {
public:
    enum class Kind : std::uint8_t {
        Bind,
        Config,
        AlreadyStarted,
        NotStarted,
        Accept,
        Tls,
        Transport,
        ShutdownTimedOut,
        Startup,
        Runtime,
    };

    static ServerError bind(IoFailure e) { return ServerError(Kind::Bind, {}, std::move(e)); }
    static ServerError config(std::string text) { return ServerError(Kind::Config, std::move(text)); }
    static ServerError already_started() { return ServerError(Kind::AlreadyStarted); }
    static ServerError not_started() { return ServerError(Kind::NotStarted); }
    static ServerError accept(IoFailure e) { return ServerError(Kind::Accept, {}, std::move(e)); }
    static ServerError tls(std::string text) { return ServerError(Kind::Tls, std::move(text)); }
    static ServerError transport(std::string text) { return ServerError(Kind::Transport, std::move(text)); }
    static ServerError shutdown_timed_out() { return ServerError(Kind::ShutdownTimedOut); }
    static ServerError startup(std::string text) { return ServerError(Kind::Startup, std::move(text)); }
    static ServerError runtime(std::string text) { return ServerError(Kind::Runtime, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The carried text (Config, Tls, Transport, Startup, Runtime); empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The carried I/O error (Bind, Accept).
    const std::optional<IoFailure>& io() const noexcept { return io_; }
    std::string display() const;

private:
    explicit ServerError(Kind k, std::string text = {}, std::optional<IoFailure> io = std::nullopt)
        : kind_(k), text_(std::move(text)), io_(std::move(io)) {}
    Kind kind_;
    std::string text_;
    std::optional<IoFailure> io_;
};

// A TLS configuration that can be replaced while the server runs; each
// handshake takes the one held at that moment.
struct ReloadableTlsConfig {
    mutable std::shared_mutex lock;
    SharedTlsServerConfig current;

    SharedTlsServerConfig get() const {
        std::shared_lock guard(lock);
        return current;
    }
    void replace(SharedTlsServerConfig next) {
        std::unique_lock guard(lock);
        current = std::move(next);
    }
};

using connection::ConnectionSettings;

struct RuntimeConfig {
    RuntimeLimits limits;
    ResponsePolicy response_policy;
    http::ProxySettings proxy = default_proxy_settings();
    boost::asio::ip::tcp::endpoint bind_address{boost::asio::ip::make_address_v4("127.0.0.1"), 8000};
    SharedTlsServerConfig tls;
    std::shared_ptr<ReloadableTlsConfig> tls_reloadable;
    bool capture_peer_certificate_chain = false;

    // Validation for the server core: the Config variant on failure.
    Result<void, ServerError> check() const;
    // The same validation, failing with the message text alone.
    Result<void, std::string> validate() const;
    // The copy handed to one connection: no TLS slots, no certificate capture.
    RuntimeConfig per_connection_copy() const;
    // Validates this (per-connection) copy and derives the driver's settings.
    Result<ConnectionSettings, std::string> connection_settings() const;

    // No trusted peers, PROXY time-out 5 s, forwarded limits 4096 bytes and 16 elements, switches off.
    static http::ProxySettings default_proxy_settings();
};

}  // namespace tarnwick::core
