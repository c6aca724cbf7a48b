// The connection driver: serves one connection whose transport is ready (PROXY
// preamble read, TLS handshake done). It runs the HTTP/1 engine over the
// stream with the connection's service, and watches the connection from the
// outside: total time, keep-alive idle time, response-write stalls, a close
// asked for by a deferred body reader, and server shutdown (a bounded drain).
// It reports how the connection ended, cancels the requests a close leaves
// behind, and keeps the connection's task alive while its tunnels run.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "connection/activity.hpp"
#include "connection/connection_settings.hpp"
#include "connection/http1_engine.hpp"
#include "connection/service_limits.hpp"
#include "events/emitter.hpp"
#include "http/connection_meta.hpp"
#include "http/service.hpp"

namespace tarnwick::connection {

// The engine settings of a connection.
Http1Settings http1_builder_from_settings(const ConnectionSettings& settings);

// The drain budget: the grace time, at most 5 seconds.
Duration drain_budget(const ConnectionSettings& settings) noexcept;

namespace driver {

// Emits the close event of an engine connection and returns the reason its
// remaining requests are cancelled with (none after a clean end).
std::optional<http::CancellationReason> connection_closed_event(const Http1Outcome& outcome,
                                                                std::uint64_t connection_id,
                                                                const events::EventEmitter& emitter);

// The settings of the connection, derived from its validated per-connection
// configuration, or the display text of the error its validation returned
// (then the connection is refused with an event and nothing is read).
using ConnectionConfig = Result<std::shared_ptr<const ConnectionSettings>, std::string>;

// A service may state its own request-body mode and limit with
// `connection::BodyPolicy body_policy() const`; without it bodies are rejected.
template <class Svc>
BodyPolicy body_policy_of(const Svc& service) {
    if constexpr (requires {
                      { service.body_policy() } -> std::convertible_to<BodyPolicy>;
                  })
        return service.body_policy();
    else
        return BodyPolicy{};
}

// An awaitable that completes at once: what a refused connection runs.
boost::asio::awaitable<void> finished_at_once();

// The transport-independent body of serve_connection. The connection's state
// is made when it is called; the awaitable runs the connection.
boost::asio::awaitable<void> serve_io(std::unique_ptr<Http1Io> io, http::ConnectionMeta&& meta,
                                      std::shared_ptr<http::Service> service, BodyPolicy body_policy,
                                      ConnectionConfig config, std::shared_ptr<const ServiceLimits> limits,
                                      std::shared_ptr<ShutdownNotice> notice, std::uint64_t connection_id);

// Serves one connection until it is finished; every outcome is an event. The
// stream is closed when it returns. Run it on the connection's strand. Not a
// coroutine of its own: an idle connection keeps one frame less. The stream
// and the meta are taken over during the call, so they are passed by
// reference: each step that took its own copy cost a move.
template <class Stream, class Svc>
    requires std::derived_from<Svc, http::Service> && (!std::is_reference_v<Stream>)
boost::asio::awaitable<void> serve_connection(Stream&& stream, http::ConnectionMeta&& meta,
                                              std::shared_ptr<Svc> service, ConnectionConfig config, std::shared_ptr<const ServiceLimits> limits,
                                              std::shared_ptr<ShutdownNotice> notice, std::uint64_t connection_id) {
    const BodyPolicy policy = body_policy_of(*service);
    return serve_io(std::make_unique<StreamIo<Stream>>(std::move(stream)), std::move(meta), std::move(service), policy,
                    std::move(config), std::move(limits), std::move(notice), connection_id);
}

}  // namespace driver
}  // namespace tarnwick::connection
