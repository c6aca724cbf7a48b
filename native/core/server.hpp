// Starting a prepared server and the handle its owner keeps. The start
// checks the configuration once more, moves the lifecycle to starting, binds
// or adopts the listeners, creates the server-wide limits, the admission
// limit and the shutdown broadcast, and spawns the accept loop; it does not
// wait for the loop to begin (ServerHandle::wait_for_startup does).
//
// The handle requests a graceful shutdown (shutdown, or being dropped while
// the server task is attached), waits for the server to end (wait,
// stop_and_wait), or cuts a shutdown short (force_shutdown).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "concurrency/join_handle.hpp"
#include "core/accept_loop.hpp"
#include "core/caller_serve.hpp"
#include "core/lifecycle.hpp"
#include "core/runtime_config.hpp"
#include "core/server_builder.hpp"
#include "core/shutdown_broadcast.hpp"
#include "events/emitter.hpp"

namespace tarnwick::core {

// The end of a wait for a server: its outcome or a ServerError. Default-made
// (as Clean) only because co_spawn constructs results that way.
class ShutdownResult : public Result<ShutdownOutcome, ServerError> {
    using Base = Result<ShutdownOutcome, ServerError>;

public:
    using Base::Base;
    ShutdownResult() : Base(ShutdownOutcome::Clean) {}
};

class ServerHandle {
public:
    ServerHandle(std::vector<ListenerEndpoint> endpoints, ShutdownSender sender, std::shared_ptr<Lifecycle> lifecycle,
                 events::EventEmitter emitter, concurrency::JoinHandle<ShutdownOutcome> task,
                 std::shared_ptr<ReloadableTlsConfig> tls_reloadable);
    ServerHandle(ServerHandle&&) noexcept = default;
    ServerHandle& operator=(ServerHandle&& other) noexcept;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    // With the server task still attached: requests a graceful shutdown.
    ~ServerHandle();

    const std::vector<ListenerEndpoint>& endpoints() const noexcept { return endpoints_; }
    // The first TCP endpoint's address. A server without one is a
    // programming error (std::logic_error).
    boost::asio::ip::tcp::endpoint local_addr() const;
    const std::shared_ptr<Lifecycle>& lifecycle() const noexcept { return lifecycle_; }
    const events::EventEmitter& emitter() const noexcept { return emitter_; }
    const std::shared_ptr<ReloadableTlsConfig>& tls_reloadable() const noexcept { return tls_reloadable_; }
    // Whether the server task has not been waited for yet.
    bool has_task() const noexcept { return task_.has_value(); }

    // Begins the drain (draining_started once) and sends on the shutdown
    // broadcast. Returns at once; safe from any thread, any number of times.
    void shutdown() const;

    // Waits for the lifecycle to stop or fail, then for the server task.
    // Clean when no task is attached. A cancelled wait keeps the task.
    boost::asio::awaitable<ShutdownResult> wait();
    // Shuts down unless the server has ended, then waits.
    boost::asio::awaitable<ShutdownResult> stop_and_wait();

    // Shuts down, waits for the lifecycle to stop for at most `timeout`, then
    // aborts the server task if it still runs (Forced) and marks the
    // lifecycle stopped.
    boost::asio::awaitable<ShutdownResult> force_shutdown(Duration timeout);

    // Waits for the lifecycle to report running, for at most `timeout`; the
    // error is the text of why it did not.
    boost::asio::awaitable<Result<void, std::string>> wait_for_startup(Duration timeout) const;

private:
    boost::asio::awaitable<ShutdownResult> join_task(bool abort_first);

    std::vector<ListenerEndpoint> endpoints_;
    ShutdownSender sender_;
    std::shared_ptr<Lifecycle> lifecycle_;
    events::EventEmitter emitter_;
    std::optional<concurrency::JoinHandle<ShutdownOutcome>> task_;
    std::shared_ptr<ReloadableTlsConfig> tls_reloadable_;
    std::uint64_t task_id_ = 0;
};

// What the start has made before it spawns the accept loop.
struct StartedParts {
    AcceptLoopInputs inputs;
    std::vector<ListenerEndpoint> endpoints;  // the handle's copy
    ShutdownSender sender;
    std::shared_ptr<Lifecycle> lifecycle;
    events::EventEmitter emitter;
    std::shared_ptr<ReloadableTlsConfig> tls_reloadable;
};

namespace server {

// Steps 2 to 12 of a start: check, lifecycle, listeners, endpoints, limits,
// admission, broadcast. On failure everything made is dropped.
Result<StartedParts, ServerError> prepare_start(PreparedServer& server, const boost::asio::any_io_executor& runtime);

// A listening TCP socket bound to `addr` (close-on-exec, non-blocking,
// SO_REUSEADDR), registered with the runtime.
Result<TcpAcceptor, IoFailure> bind_tcp(const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& addr);

// The filesystem path of a bound Unix-domain socket; none for an abstract or
// unnamed one, or when it cannot be read.
std::optional<std::string> unix_socket_path(int fd);

ServerHandle make_handle(StartedParts& parts, concurrency::JoinHandle<ShutdownOutcome> task);

}  // namespace server

// Starts a prepared server whose connections run the serve step `serve`
// (the handler instance: a static service, if present, is dropped unused).
template <class Serve>
Result<ServerHandle, ServerError> start_server(PreparedServer server, const boost::asio::any_io_executor& runtime,
                                               Serve serve) {
    server.static_service.reset();
    auto parts = server::prepare_start(server, runtime);
    if (!parts) return Err{std::move(parts).error()};
    auto task = concurrency::spawn(runtime, accept::accept_loop(std::move(parts->inputs), std::move(serve)));
    return server::make_handle(*parts, std::move(task));
}

// The static instance: the serve step is made from the prepared server's
// static service; without one the start fails before touching anything.
template <class MakeServe>
Result<ServerHandle, ServerError> start_static_with(PreparedServer server, const boost::asio::any_io_executor& runtime,
                                                    MakeServe make_serve) {
    if (!server.static_service)
        return Err{ServerError::config("serve configuration required for static service")};
    auto serve = make_serve(std::move(server.static_service));
    return start_server(std::move(server), runtime, std::move(serve));
}

// The static-file server: every connection is driven with the prepared
// server's static responder.
inline Result<ServerHandle, ServerError> start_static(PreparedServer server,
                                                      const boost::asio::any_io_executor& runtime) {
    return start_static_with(std::move(server), runtime, [](std::shared_ptr<staticfiles::StaticResponder> responder) {
        return DriverServe<staticfiles::StaticResponder>{std::move(responder)};
    });
}

// A server whose connections are driven with `service` (the handler
// instance); a static service, if present, is dropped unused.
template <class Svc>
Result<ServerHandle, ServerError> start_with_service(PreparedServer server, const boost::asio::any_io_executor& runtime,
                                                     std::shared_ptr<Svc> service) {
    return start_server(std::move(server), runtime, DriverServe<Svc>{std::move(service)});
}

}  // namespace tarnwick::core
