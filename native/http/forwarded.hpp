// Forwarding headers from a reverse proxy: the standard `forwarded` header
// (for, proto and host parameters) and the older x-forwarded-for,
// x-forwarded-proto and x-forwarded-host headers. They are honoured only
// when their option is on and the immediate peer is trusted; the work is
// bounded by byte and element limits, and contradictory or malformed input
// is refused as a whole.
//
// The decision is pure: decide_forwarded reads the headers and the settings
// and says ignored, accepted (with the metadata) or rejected (with a
// category). Applying it to a request's ConnectionMeta and reporting it as
// an event is the connection engine's part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "http/connection_meta.hpp"
#include "http/header_block.hpp"
#include "http/proxy.hpp"

namespace tarnwick::http {

// The effective origin named by accepted forwarding headers.
struct ForwardedMetadata {
    std::optional<SocketAddress> client;  // port 0 when the header named none
    std::optional<Scheme> scheme;
    std::optional<std::string> authority;
    ForwardingSource source = ForwardingSource::Forwarded;

    friend bool operator==(const ForwardedMetadata&, const ForwardedMetadata&) = default;
};

// The value of a `for` parameter.
struct ForwardedNode {
    struct Ip {
        boost::asio::ip::address address;
        friend bool operator==(const Ip&, const Ip&) = default;
    };
    struct Socket {
        SocketAddress address;
        friend bool operator==(const Socket&, const Socket&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Obfuscated {
        std::string identifier;  // begins with "_"
        friend bool operator==(const Obfuscated&, const Obfuscated&) = default;
    };

    std::variant<Ip, Socket, Unknown, Obfuscated> value;

    // The address the node names (port 0 for Ip); none for Unknown and Obfuscated.
    std::optional<SocketAddress> client() const;
    friend bool operator==(const ForwardedNode&, const ForwardedNode&) = default;
};

// One parsed element of the standard header.
struct ForwardedElement {
    std::optional<std::string> host;
    ForwardedNode for_node;
    std::optional<Scheme> proto;

    friend bool operator==(const ForwardedElement&, const ForwardedElement&) = default;
};

// Why forwarding headers were refused; the name is the event's category.
enum class ForwardedRejection : std::uint8_t {
    UntrustedPeer = 0,
    Disabled = 1,  // kept for its name; no rule produces it
    Conflict = 2,
    TooLarge = 3,
    TooMany = 4,
    Invalid = 5,
};
// "untrusted_peer", "disabled", "conflict", "too_large", "too_many", "invalid".
std::string_view as_str(ForwardedRejection r) noexcept;
// Untrusted and disabled are routine; the others point at a misbehaving proxy.
constexpr bool is_warning(ForwardedRejection r) noexcept {
    return r != ForwardedRejection::UntrustedPeer && r != ForwardedRejection::Disabled;
}

// The outcome of looking at one request's forwarding headers.
struct ForwardedDecision {
    struct Ignored {
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };
    std::variant<Ignored, ForwardedMetadata, ForwardedRejection> value;

    bool ignored() const noexcept { return value.index() == 0; }
    const ForwardedMetadata* accepted() const noexcept { return std::get_if<ForwardedMetadata>(&value); }
    std::optional<ForwardedRejection> rejected() const noexcept {
        if (const auto* r = std::get_if<ForwardedRejection>(&value)) return *r;
        return std::nullopt;
    }
    friend bool operator==(const ForwardedDecision&, const ForwardedDecision&) = default;
};

namespace proxy {

// The values, each with invalid UTF-8 replaced by U+FFFD, joined with ", ".
std::string join_header_values(std::span<const SharedBytes> values);

// One `for` value (already unquoted).
Result<ForwardedNode, ForwardedRejection> parse_forwarded_node(std::string_view value);
// One element of the standard header: pairs separated by ";".
Result<ForwardedElement, ForwardedRejection> parse_forwarded_element(std::string_view element);

// Whether an immediate peer is trusted: an IP peer by the trusted networks,
// a peer without an IP address (a Unix-domain connection) by trust_unix_local.
bool peer_is_trusted(const ProxySettings& settings, const std::optional<SocketAddress>& peer) noexcept;

// The decision for one request's headers from the given immediate peer.
ForwardedDecision decide_forwarded(const HeaderBlock& headers, const ProxySettings& settings,
                                   const std::optional<SocketAddress>& peer);

// Fills the effective client, scheme and authority where the meta has none
// yet, and always sets the forwarding source.
void apply_forwarded(ConnectionMeta& meta, const ForwardedMetadata& metadata);

}  // namespace proxy
}  // namespace tarnwick::http
