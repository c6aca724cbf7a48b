/*
 * Derives a server's shared connection settings and supplies the pieces a connection's setup draws
 * on: the TLS configuration to use, the events that report its PROXY and TLS stages, and the
 * metadata handed on with the stream. The functions keep no state between calls and work from the
 * SetupInputs they are given. Events are only built and returned here, so emitting them is up to
 * the caller.
 */
#include "core/connection_setup.hpp"

#include <fmt/format.h>

#include "base/socket_address.hpp"

namespace tarnwick::core {

ServerShared::ServerShared(std::shared_ptr<const RuntimeConfig> c, std::shared_ptr<const SharedLimits> l)
    : config(std::move(c)), limits(std::move(l)) {
    // With no configuration, or one that yields no settings, `settings` stays null and
    // construction still succeeds; admit_caller_owned takes that null as its cue to run the full
    // check.
    if (!config) return;
    if (auto derived = config->connection_settings())
        settings = std::make_shared<const connection::ConnectionSettings>(std::move(derived).value());
}

}  // namespace tarnwick::core

namespace tarnwick::core::accept {

using events::Event;
using events::EventField;
using events::EventKind;
using events::Severity;

SharedTlsServerConfig current_tls_config(const SharedTlsServerConfig& tls,
                                         const std::shared_ptr<ReloadableTlsConfig>& tls_reloadable) {
    // The reloadable holder wins over `tls` and is asked at every call, so a result kept by the
    // caller does not follow a later reload.
    if (tls_reloadable) return tls_reloadable->get();
    return tls;
}

namespace {

Event with_id(Event e, const SetupInputs& in) {
    e.connection_id = in.connection_id;
    return e;
}

Event proxy_event(const SetupInputs& in, Severity s, EventKind k, std::string message) {
    return with_id(Event::new_owned(s, k, std::move(message))
                       .with_field(EventField::Str("listener", std::string(in.listener)))
                       .with_field(EventField::Str("peer", socket_address_text(in.peer))),
                   in);
}

}  // namespace

Event proxy_untrusted_event(const SetupInputs& in) {
    return std::move(proxy_event(in, Severity::Warn, EventKind::ProxyProtocolRejected,
                                 "proxy preamble rejected: untrusted peer")
                         .with_field(EventField::Str("category", "untrusted_peer")));
}

Event proxy_rejected_event(const SetupInputs& in, PreambleError reason) {
    const std::string text(reason.as_str());
    return std::move(proxy_event(in, Severity::Warn, EventKind::ProxyProtocolRejected,
                                 fmt::format("proxy preamble rejected: {}", text))
                         .with_field(EventField::Str("category", text)));
}

Event proxy_accepted_event(const SetupInputs& in, const http::ProxyHeader& header) {
    const std::string source(http::as_str(header.kind));
    // A header without a source address is still reported, with "none" as its effective address.
    return std::move(proxy_event(in, Severity::Debug, EventKind::ProxyProtocolAccepted,
                                 fmt::format("proxy preamble accepted ({})", source))
                         .with_field(EventField::Str("source", source))
                         .with_field(EventField::Str("effective",
                                                     header.source ? socket_address_text(*header.source) : "none")));
}

Event tls_event(const SetupInputs& in, Severity severity, EventKind kind, std::string_view message) {
    return with_id(Event(severity, kind, message), in);
}

http::ConnectionMeta setup_meta(const SetupInputs& in, const std::optional<http::ProxyHeader>& proxy,
                                std::optional<http::TlsSessionSummary> tls) {
    http::ConnectionMeta meta;
    meta.local_address = in.local;
    // Stays the peer from the inputs even behind a proxy; the addresses the header claims go into
    // their own fields below.
    meta.remote_address = in.peer;
    meta.is_tls = tls.has_value();
    meta.tls_summary = std::move(tls);
    if (proxy) {
        meta.proxy_source_address = proxy->source;
        meta.proxy_destination_address = proxy->destination;
        meta.proxy_source_kind = proxy->kind;
    }
    return meta;
}

bool negotiated_h2(const SSL* ssl) noexcept {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // The ALPN name is not NUL-terminated, so the length is compared first: with nothing selected
    // it is 0 and the null `proto` is never read, while "http/1.1" fails at length 8.
    return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

}  // namespace tarnwick::core::accept
