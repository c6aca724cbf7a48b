/*
 * Gives a scheme its lower-case name and derives a request's starting meta from that of its
 * connection.
 */
#include "http/connection_meta.hpp"

namespace tarnwick::http {

std::string_view as_str(Scheme s) noexcept { return s == Scheme::Https ? "https" : "http"; }

ConnectionMeta ConnectionMeta::for_request(const ConnectionMeta& connection) {
    // Starts blank and copies chosen fields, so per-request values set on the connection do not
    // leak into the request.
    ConnectionMeta meta;
    meta.tls_summary = connection.tls_summary;
    meta.local_address = connection.local_address;
    meta.remote_address = connection.remote_address;
    meta.proxy_source_address = connection.proxy_source_address;
    meta.proxy_destination_address = connection.proxy_destination_address;
    meta.effective_client_address = connection.proxy_source_address;
    meta.is_tls = connection.is_tls;
    meta.proxy_source_kind = connection.proxy_source_kind;
    return meta;
}

}  // namespace tarnwick::http
