// Applies a request's forwarding headers to its ConnectionMeta and reports
// the decision as an event. The decision itself is http::proxy::decide_forwarded.
#pragma once

#include <cstdint>
#include <optional>

#include "events/emitter.hpp"
#include "http/connection_meta.hpp"
#include "http/forwarded.hpp"
#include "http/header_block.hpp"
#include "http/proxy.hpp"

namespace tarnwick::connection::proxy {

// Applies the trusted forwarding headers to the request's ConnectionMeta, in
// place. Never fails: a refusal is an event and leaves the meta as it was.
// peer is the connection's immediate peer (none on a Unix-domain connection).
// A null meta: the decision is made and reported only (the request's meta
// goes nowhere).
void resolve_forwarded(http::ConnectionMeta* meta, const http::HeaderBlock& headers,
                       const http::ProxySettings& settings, const std::optional<http::SocketAddress>& peer,
                       std::uint64_t connection_id, const events::EventEmitter& emitter);
inline void resolve_forwarded(http::ConnectionMeta& meta, const http::HeaderBlock& headers,
                              const http::ProxySettings& settings, const std::optional<http::SocketAddress>& peer,
                              std::uint64_t connection_id, const events::EventEmitter& emitter) {
    resolve_forwarded(&meta, headers, settings, peer, connection_id, emitter);
}

}  // namespace tarnwick::connection::proxy
