// What a connection's completed TLS session tells the services: protocol
// version, server name, negotiated application protocol and the client's
// certificates. Data only; the connection set-up fills it after the handshake.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::http {

struct TlsSessionSummary {
    std::optional<std::string> tls_protocol_version;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> tls_alpn;
    std::optional<std::vector<std::string>> peer_certificates;  // DER, leaf first
    bool client_authenticated = false;
    bool peer_certificates_present = false;

    friend bool operator==(const TlsSessionSummary&, const TlsSessionSummary&) = default;
};

}  // namespace tarnwick::http
