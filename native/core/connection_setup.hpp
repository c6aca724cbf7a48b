// Setting up an accepted TCP connection before it is served: the PROXY
// preamble (only when the server asks for one, only from trusted peers,
// under its time-out), then the TLS handshake over whatever followed the
// preamble (when the server has a TLS configuration, under its time-out).
// What was learned goes into the connection's ConnectionMeta, and the ready
// stream goes to the serve step. Every early end is reported as an event and
// closes the socket without a byte written.
//
// A serve step S is what runs a ready connection:
//   typename S::Notice                  shared_ptr to the connection's shutdown notice
//   S::Notice s.make_notice() const     a new, untriggered notice
//   static void S::trigger(const Notice&)  callable from any thread
//   static bool S::cut_short(const Notice&)  whether the shutdown cut the serving short
//   template <class Stream>
//   awaitable<void> s.serve(Stream, http::ConnectionMeta, const ServerShared&, Notice, std::uint64_t id) const
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.hpp"
#include "core/prefixed_stream.hpp"
#include "core/proxy_preamble.hpp"
#include "core/runtime_config.hpp"
#include "core/server_builder.hpp"
#include "core/tls_config.hpp"
#include "events/emitter.hpp"
#include "http/connection_meta.hpp"
#include "http/proxy.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::core {

// What every connection task of a server shares: the validated runtime
// configuration, the server-wide limits with the emitter, and the settings
// every connection is driven with, derived once from the configuration
// (nobody changes it once the server has started).
struct ServerShared {
    ServerShared() = default;
    ServerShared(std::shared_ptr<const RuntimeConfig> c, std::shared_ptr<const SharedLimits> l);

    std::shared_ptr<const RuntimeConfig> config;
    std::shared_ptr<const SharedLimits> limits;
    // None when the configuration does not validate (its connections are refused).
    std::shared_ptr<const connection::ConnectionSettings> settings;

    const events::EventEmitter& emitter() const noexcept { return limits->emitter; }
};

// What the connection task hands to the set-up besides the stream.
struct SetupInputs {
    boost::asio::ip::tcp::endpoint peer;
    boost::asio::ip::tcp::endpoint local;
    std::string_view listener;  // "tcp-0"
    std::uint64_t connection_id = 0;
    ServerShared shared;
};

namespace accept {

// The TLS configuration for a new connection: the replaceable slot's content
// when there is a slot, else the fixed one, else none.
SharedTlsServerConfig current_tls_config(const SharedTlsServerConfig& tls,
                                         const std::shared_ptr<ReloadableTlsConfig>& tls_reloadable);

// The set-up's events, each carrying the connection id.
events::Event proxy_untrusted_event(const SetupInputs& in);
events::Event proxy_rejected_event(const SetupInputs& in, PreambleError reason);
events::Event proxy_accepted_event(const SetupInputs& in, const http::ProxyHeader& header);
events::Event tls_event(const SetupInputs& in, events::Severity severity, events::EventKind kind,
                        std::string_view message);

// The connection-level fields of the meta.
http::ConnectionMeta setup_meta(const SetupInputs& in, const std::optional<http::ProxyHeader>& proxy,
                                std::optional<http::TlsSessionSummary> tls);

// True when the negotiated ALPN protocol is exactly "h2".
bool negotiated_h2(const SSL* ssl) noexcept;

namespace detail {

namespace asio = boost::asio;

enum class HandshakeEnd : std::uint8_t { Done, Failed, TimedOut };

// The handshake, cancelled at its deadline; the session is abandoned when
// the time runs out, so the read it cancels takes nothing of value. One
// start-guarded wait: a handshake that memory is too short to start fails.
template <class Stream>
asio::awaitable<HandshakeEnd> handshake_within(asio::ssl::stream<Stream>& tls, Duration timeout) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    concurrency::DeadlineScope scope(co_await asio::this_coro::executor, deadline_after(timeout), state.slot());
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, scope.tuple_guarded());
    if (scope.finish()) co_return HandshakeEnd::TimedOut;
    co_return ec ? HandshakeEnd::Failed : HandshakeEnd::Done;
}

// True when the connection task was aborted (the grace deadline passed):
// the step it interrupted did not fail, and is not reported as failing.
inline asio::awaitable<bool> aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// The TLS handshake over `stream` under its time-out, then the hand-off. It
// keeps its own copy of the inputs, which it reads after its waits.
template <class Stream, class Serve>
asio::awaitable<void> tls_handshake_and_serve(Stream stream, SetupInputs in,
                                              std::optional<http::ProxyHeader> proxy, SharedTlsServerConfig tls_config,
                                              const Serve& serve, typename Serve::Notice notice) {
    const RuntimeConfig& cfg = *in.shared.config;
    const events::EventEmitter& emitter = in.shared.emitter();
    asio::ssl::stream<Stream> tls(std::move(stream), tls_config->context());
    const HandshakeEnd end = co_await handshake_within(tls, cfg.limits.tls_handshake_timeout);
    if (co_await aborted()) co_return;
    switch (end) {
        case HandshakeEnd::TimedOut:
            emitter.emit(tls_event(in, events::Severity::Warn, events::EventKind::TlsHandshakeTimeout,
                                   "TLS handshake timeout"));
            co_return;
        case HandshakeEnd::Failed:
            emitter.emit(tls_event(in, events::Severity::Warn, events::EventKind::TlsHandshakeFailure,
                                   "TLS handshake failed"));
            co_return;
        case HandshakeEnd::Done:
            break;
    }
    if (negotiated_h2(tls.native_handle())) {
        emitter.emit(tls_event(in, events::Severity::Warn, events::EventKind::TlsHandshakeFailure,
                               "TLS negotiated unavailable HTTP/2 protocol"));
        co_return;
    }
    auto summary = tls_session_summary_from_connection(tls, cfg.capture_peer_certificate_chain);
    emitter.emit(tls_event(in, events::Severity::Debug, events::EventKind::TlsHandshakeSuccess,
                           "TLS handshake completed"));
    co_await serve.serve(std::move(tls), setup_meta(in, proxy, std::move(summary)), in.shared, std::move(notice),
                         in.connection_id);
}

// The TLS stage over `stream` (the TCP socket or the PrefixedStream), then the
// hand-off. Without TLS the serving's own awaitable is returned, so no frame
// of the set-up stays behind while the connection is served; the stream is
// taken over during the call, by whichever step keeps it.
template <class Stream, class Serve>
    requires(!std::is_reference_v<Stream>)
asio::awaitable<void> tls_stage_and_serve(Stream&& stream, const SetupInputs& in,
                                          std::optional<http::ProxyHeader>&& proxy, const Serve& serve,
                                          typename Serve::Notice notice) {
    const RuntimeConfig& cfg = *in.shared.config;
    SharedTlsServerConfig tls_config = current_tls_config(cfg.tls, cfg.tls_reloadable);
    if (!tls_config)
        return serve.serve(std::move(stream), setup_meta(in, proxy, std::nullopt), in.shared, std::move(notice),
                           in.connection_id);
    return tls_handshake_and_serve(std::move(stream), SetupInputs(in), std::move(proxy), std::move(tls_config), serve,
                                   std::move(notice));
}

// The PROXY preamble of a peer, then the TLS stage and the hand-off; with its
// own copy of the inputs.
template <class Serve>
asio::awaitable<void> proxy_stage_and_serve(boost::asio::ip::tcp::socket socket, SetupInputs in,
                                            const Serve& serve, typename Serve::Notice notice) {
    const http::ProxySettings& proxy = in.shared.config->proxy;
    const events::EventEmitter& emitter = in.shared.emitter();
    if (!http::proxy::trusted_peers_contain(proxy.trusted_peers, in.peer.address())) {
        emitter.emit(proxy_untrusted_event(in));
        co_return;
    }
    auto preamble = co_await proxy::read_preamble(socket, proxy.proxy_protocol_timeout);
    if (co_await aborted()) co_return;
    if (!preamble) {
        emitter.emit(proxy_rejected_event(in, preamble.error()));
        co_return;
    }
    emitter.emit(proxy_accepted_event(in, preamble->header));
    PrefixedStream<boost::asio::ip::tcp::socket> prefixed(std::move(socket), std::move(preamble->leftover));
    co_await tls_stage_and_serve(std::move(prefixed), in, std::optional<http::ProxyHeader>(preamble->header), serve,
                                 std::move(notice));
}

}  // namespace detail

// Sets up one accepted TCP connection and serves it to its end. `in` need not
// outlive the returned awaitable: the steps that wait (PROXY preamble, TLS
// handshake) keep a copy, and a plain connection needs it no more once served.
template <class Serve>
boost::asio::awaitable<void> serve_accepted_connection(boost::asio::ip::tcp::socket&& socket, const SetupInputs& in,
                                                       const Serve& serve, typename Serve::Notice notice) {
    if (in.shared.config->proxy.proxy_protocol)
        return detail::proxy_stage_and_serve(std::move(socket), SetupInputs(in), serve, std::move(notice));
    return detail::tls_stage_and_serve(std::move(socket), in, std::nullopt, serve, std::move(notice));
}

}  // namespace accept
}  // namespace tarnwick::core
