// Tunnel requests: an HTTP/1.1 CONNECT, or a request that asks to switch to
// exactly one protocol through Upgrade and Connection. Classification never
// fails; a request that does not qualify is served as an ordinary request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_block.hpp"
#include "http/http_version.hpp"
#include "http/method.hpp"

namespace tarnwick::http {

enum class TunnelKind : std::uint8_t {
    Http1Upgrade = 0,
    Connect = 1,
    ExtendedConnect = 2,  // never produced by HTTP/1.1 classification
};

// "http1-upgrade", "connect", "extended-connect".
std::string_view display(TunnelKind kind) noexcept;

struct TunnelError {
    enum class Kind : std::uint8_t {
        NoCapability = 0,
        AlreadyAccepted = 1,
        AfterFinalCommitment = 2,
        InvalidProtocol = 3,   // text
        InvalidHeader = 4,     // field_error
        ForbiddenHeader = 5,   // text: the field name
        TooManyHeaders = 6,    // amount: count, limit
        HeadersTooLarge = 7,   // amount: bytes, limit
    };

    Kind kind = Kind::NoCapability;
    HeaderFieldError field_error = HeaderFieldError::InvalidName;
    std::string text;
    std::uint64_t amount = 0;
    std::uint64_t limit = 0;

    static TunnelError no_capability() { return {Kind::NoCapability, {}, {}, 0, 0}; }
    static TunnelError already_accepted() { return {Kind::AlreadyAccepted, {}, {}, 0, 0}; }
    static TunnelError after_final_commitment() { return {Kind::AfterFinalCommitment, {}, {}, 0, 0}; }
    static TunnelError invalid_protocol(std::string p) { return {Kind::InvalidProtocol, {}, std::move(p), 0, 0}; }
    static TunnelError invalid_header(HeaderFieldError e) { return {Kind::InvalidHeader, e, {}, 0, 0}; }
    static TunnelError forbidden_header(std::string name) { return {Kind::ForbiddenHeader, {}, std::move(name), 0, 0}; }
    static TunnelError too_many_headers(std::uint64_t count, std::uint64_t lim) {
        return {Kind::TooManyHeaders, {}, {}, count, lim};
    }
    static TunnelError headers_too_large(std::uint64_t bytes, std::uint64_t lim) {
        return {Kind::HeadersTooLarge, {}, {}, bytes, lim};
    }

    std::string display() const;
    friend bool operator==(const TunnelError&, const TunnelError&) = default;
};

// The protocol engine's handle for switching one request's connection to a
// tunnel; the engine implements it. It is used at most once. Releasing it
// unused tells the engine that no tunnel will take the connection.
class PendingUpgrade {
public:
    virtual ~PendingUpgrade() = default;
};
using PendingUpgradeHandle = std::unique_ptr<PendingUpgrade>;

struct TunnelRequest {
    std::optional<std::string> protocol;   // http1-upgrade only, as written, trimmed
    std::optional<std::string> authority;  // a copy of the request's authority
    TunnelKind kind = TunnelKind::Http1Upgrade;
    PendingUpgradeHandle upgrade;
};

// What classification reads of a request head.
struct TunnelRequestHead {
    const Method& method;
    HttpVersion version;
    const std::optional<std::string>& authority;
    const HeaderBlock& headers;
};

inline constexpr std::size_t kMaxTunnelProtocolLength = 64;

namespace tunnel {

// A TunnelRequest when the request qualifies, else nothing; the upgrade
// handle is released when the request is not a tunnel.
std::optional<TunnelRequest> classify_request(const TunnelRequestHead& head, bool has_body,
                                              PendingUpgradeHandle upgrade);

}  // namespace tunnel

}  // namespace tarnwick::http
