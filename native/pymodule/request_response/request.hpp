// The native value behind a Python Request: a snapshot of the request head
// and the connection facts, plus shared handles into the request's live
// state (body, lifecycle, interim sender, tunnel slot, handshake slot).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/connection_meta.hpp"
#include "http/header_block.hpp"
#include "http/interim.hpp"
#include "http/request_lifecycle.hpp"
#include "http/request_target.hpp"
#include "pymodule/python.hpp"
#include "pymodule/request_response/request_body.hpp"
#include "pymodule/tunnels/tunnel.hpp"

namespace tarnwick::py {

struct RequestValue {
    http::RawRequestTarget target;
    std::optional<RequestBodyHandle> body;
    RuntimeHandle runtime;
    std::string method;
    http::HeaderBlock header_fields;
    std::string http_version;
    std::optional<http::SocketAddress> remote_address;
    std::optional<http::SocketAddress> local_address;
    std::optional<http::SocketAddress> effective_address;  // falls back to the peer
    std::optional<http::SocketAddress> proxy_source;
    std::optional<http::SocketAddress> proxy_destination;
    bool is_tls = false;
    bool effective_tls = false;
    std::optional<std::string> effective_authority;
    std::optional<std::string> proxy_provenance;
    std::optional<std::string> forwarded_provenance;
    std::optional<std::string> authority;
    std::optional<std::string> tls_protocol_version;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> tls_alpn;
    bool client_authenticated = false;
    bool peer_certificates_present = false;
    std::shared_ptr<HandshakeSlot> handshake;
    std::shared_ptr<http::RequestLifecycle> lifecycle;
    std::optional<http::InterimSender> interim;
    std::shared_ptr<RequestTunnelSlot> tunnel;  // present only for a tunnel request
    // Lower-cased name to first text value; built on first use, under the
    // interpreter lock.
    std::optional<std::unordered_map<std::string, std::string>> header_index;

    explicit RequestValue(http::RawRequestTarget t) : target(std::move(t)) {}
};

// A new Python Request holding the value.
PyObject* new_request(RequestValue value);

}  // namespace tarnwick::py
