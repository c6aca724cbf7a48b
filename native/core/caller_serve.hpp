// Serving a connection whose stream is ready (accepted, and past its PROXY
// and TLS stages where configured). The runtime configuration is checked
// once more: a configuration that could not have started a server refuses
// the connection with an event, and the stream closes unanswered. Otherwise
// the connection is driven to its end with the server's settings and
// per-connection limits, which no connection changes, so none copies them.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "connection/activity.hpp"
#include "connection/driver.hpp"
#include "core/connection_setup.hpp"
#include "core/runtime_config.hpp"
#include "core/server_builder.hpp"
#include "events/event.hpp"
#include "http/connection_meta.hpp"

namespace tarnwick::core {

// ERROR connection_rejected "caller-owned connection rejected invalid RuntimeConfig: {}".
events::Event caller_owned_rejected_event(const ServerError& error, std::uint64_t connection_id);

// What a driver is handed: the settings and the per-connection limits,
// both the server's own, shared read-only by every connection.
struct ConnectionCopies {
    std::shared_ptr<const ConnectionSettings> settings;
    std::shared_ptr<ServiceLimits> limits;
};

// Checks the configuration and hands on what the driver needs; on a failed
// check emits the rejection and gives nothing.
std::optional<ConnectionCopies> admit_caller_owned(const ServerShared& shared, std::uint64_t connection_id);

// Serves a ready stream of any transport with `service` until the driver is
// done; at once when the configuration check fails. The check runs when it is
// called; the driver's own awaitable is returned, so no frame of this step
// stays behind while the connection is served.
template <class Stream, class Svc>
    requires(!std::is_reference_v<Stream>)
boost::asio::awaitable<void> serve_caller_owned_connection(Stream&& stream, http::ConnectionMeta&& meta,
                                                           std::shared_ptr<Svc> service, const ServerShared& shared,
                                                           std::shared_ptr<connection::ShutdownNotice> notice,
                                                           std::uint64_t connection_id) {
    auto copies = admit_caller_owned(shared, connection_id);
    if (!copies) return connection::driver::finished_at_once();
    return connection::driver::serve_connection(std::move(stream), std::move(meta), std::move(service),
                                                connection::driver::ConnectionConfig(std::move(copies->settings)),
                                                std::move(copies->limits),
                                                std::move(notice), connection_id);
}

// The serve step of a server: every connection is driven with its service.
template <class Svc>
struct DriverServe {
    using Notice = std::shared_ptr<connection::ShutdownNotice>;
    std::shared_ptr<Svc> service;

    Notice make_notice() const { return std::make_shared<connection::ShutdownNotice>(); }
    static void trigger(const Notice& notice) { notice->trigger(); }
    static bool cut_short(const Notice& notice) { return notice->cut_short(); }

    // The stream and the meta are taken over during the call (see serve_connection).
    template <class Stream>
        requires(!std::is_reference_v<Stream>)
    boost::asio::awaitable<void> serve(Stream&& stream, http::ConnectionMeta&& meta, const ServerShared& shared,
                                       Notice notice, std::uint64_t connection_id) const {
        return serve_caller_owned_connection(std::move(stream), std::move(meta), service, shared, std::move(notice),
                                             connection_id);
    }
};

}  // namespace tarnwick::core
