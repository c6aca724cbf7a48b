/*
 * Turns one forwarding decision into at most one event and, if it was accepted, a change to the
 * request's meta. resolve_forwarded obtains the decision and passes it to emit_accepted or
 * emit_rejected, which build their event only when its severity is enabled. No state is kept
 * between calls.
 */
#include "connection/forwarded_resolution.hpp"

#include <string>

#include <fmt/format.h>

#include "base/socket_address.hpp"

namespace tarnwick::connection::proxy {

namespace {

// Without an address the event still carries a peer field, filled with a fixed text.
std::string peer_text(const std::optional<http::SocketAddress>& peer) {
    return peer ? socket_address_text(*peer) : std::string("unix-or-opaque");
}

void emit_accepted(const http::ForwardedMetadata& m, const std::optional<http::SocketAddress>& peer,
                   std::uint64_t connection_id, const events::EventEmitter& emitter) {
    // Checked before any text is formatted, so a disabled Debug level costs no string building.
    // The caller applies the metadata either way.
    if (!emitter.enabled(events::Severity::Debug)) return;
    const std::string_view source = http::as_str(m.source);
    events::Event event = events::Event::new_owned(events::Severity::Debug, events::EventKind::ForwardedMetadataAccepted,
                                                   fmt::format("forwarded metadata accepted ({})", source));
    event.connection_id = connection_id;
    event.with_field("peer", peer_text(peer))
        .with_field("source", source)
        .with_field("effective_client", m.client ? socket_address_text(*m.client) : std::string("none"))
        .with_field("effective_scheme", m.scheme ? http::as_str(*m.scheme) : std::string_view("none"))
        .with_field("effective_authority", m.authority ? std::string_view(*m.authority) : std::string_view("none"));
    emitter.emit(std::move(event));
}

void emit_rejected(http::ForwardedRejection rejection, const std::optional<http::SocketAddress>& peer,
                   std::uint64_t connection_id, const events::EventEmitter& emitter) {
    // The severity depends on the reason, so it must be known before the enabled check: a conflict
    // is a warning, an untrusted peer only Debug.
    const events::Severity severity = http::is_warning(rejection) ? events::Severity::Warn : events::Severity::Debug;
    if (!emitter.enabled(severity)) return;
    const std::string_view category = http::as_str(rejection);
    events::Event event = events::Event::new_owned(severity, events::EventKind::ForwardedMetadataRejected,
                                                   fmt::format("forwarded metadata rejected: {}", category));
    event.connection_id = connection_id;
    event.with_field("peer", peer_text(peer)).with_field("category", category);
    emitter.emit(std::move(event));
}

}  // namespace

void resolve_forwarded(http::ConnectionMeta* meta, const http::HeaderBlock& headers,
                       const http::ProxySettings& settings, const std::optional<http::SocketAddress>& peer,
                       std::uint64_t connection_id, const events::EventEmitter& emitter) {
    // The decision may be neither accepted nor rejected, as for a blank legacy header; then
    // nothing is emitted and meta stays untouched.
    const http::ForwardedDecision decision = http::proxy::decide_forwarded(headers, settings, peer);
    if (const http::ForwardedMetadata* accepted = decision.accepted()) {
        emit_accepted(*accepted, peer, connection_id, emitter);
        if (meta) http::proxy::apply_forwarded(*meta, *accepted);
    } else if (const auto rejection = decision.rejected()) {
        emit_rejected(*rejection, peer, connection_id, emitter);
    }
}

}  // namespace tarnwick::connection::proxy
