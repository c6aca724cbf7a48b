// ConnectionMeta: what a service may know about the connection a request came
// in on and about the request's effective origin. The connection set-up fills
// the connection-level fields once; every request gets its own copy, whose
// per-request fields the forwarded-header resolution fills.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/proxy.hpp"
#include "http/tls_session_summary.hpp"

namespace tarnwick::http {

// An IPv4 or IPv6 address with a port.
using SocketAddress = boost::asio::ip::tcp::endpoint;

// The scheme a trusted proxy reports for the request.
enum class Scheme : std::uint8_t { Http = 0, Https = 1 };
// "http", "https".
std::string_view as_str(Scheme s) noexcept;

// A TLS summary, or none, shared read-only by every copy of a connection's
// meta: a plain connection holds one pointer instead of an empty summary, and
// a request's copy takes no copy of the texts. Compares by value.
class SharedTlsSummary {
public:
    SharedTlsSummary() = default;
    SharedTlsSummary(std::nullopt_t) noexcept {}
    SharedTlsSummary(TlsSessionSummary s) : p_(std::make_shared<const TlsSessionSummary>(std::move(s))) {}
    SharedTlsSummary(std::optional<TlsSessionSummary> s) {
        if (s) p_ = std::make_shared<const TlsSessionSummary>(std::move(*s));
    }

    bool has_value() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const TlsSessionSummary& operator*() const noexcept { return *p_; }
    const TlsSessionSummary* operator->() const noexcept { return p_.get(); }

    friend bool operator==(const SharedTlsSummary& a, const SharedTlsSummary& b) noexcept {
        return a.p_ == b.p_ || (a.p_ && b.p_ && *a.p_ == *b.p_);
    }

private:
    std::shared_ptr<const TlsSessionSummary> p_;
};

struct ConnectionMeta {
    // Per request: the authority named by trusted forwarding headers.
    std::optional<std::string> effective_authority;
    // Present exactly on TLS connections.
    SharedTlsSummary tls_summary;
    std::optional<SocketAddress> local_address;
    std::optional<SocketAddress> remote_address;  // the immediate peer; behind PROXY, the proxy
    std::optional<SocketAddress> proxy_source_address;
    std::optional<SocketAddress> proxy_destination_address;
    // Per request: starts as the PROXY source, else filled from trusted forwarding headers.
    std::optional<SocketAddress> effective_client_address;
    bool is_tls = false;
    // Per request: the scheme named by trusted forwarding headers.
    std::optional<Scheme> effective_scheme;
    // ProxyV1 or ProxyV2 when a PROXY preamble was accepted.
    std::optional<ForwardingSource> proxy_source_kind;
    // Per request: where the effective origin came from, when anything was applied.
    std::optional<ForwardingSource> forwarding_source;

    // A request's starting copy of the connection-level fields: the effective
    // client is the PROXY source, every other per-request field is absent.
    static ConnectionMeta for_request(const ConnectionMeta& connection);

    // A field-by-field copy; texts are duplicated and the TLS summary is
    // shared, so the copy outlives the connection.
    ConnectionMeta clone() const { return *this; }

    friend bool operator==(const ConnectionMeta&, const ConnectionMeta&) = default;
};

}  // namespace tarnwick::http
