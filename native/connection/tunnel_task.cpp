#include "connection/tunnel_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <new>

#include "concurrency/deadline.hpp"
#include "concurrency/join_handle.hpp"
#include "connection/activity.hpp"
#include "connection/conn_events.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
using events::EventKind;
using events::Severity;

asio::awaitable<std::pair<error_code, std::size_t>> EngineTunnelStream::read_some(asio::mutable_buffer buffer) {
    return io_->read_some(buffer);
}

asio::awaitable<error_code> EngineTunnelStream::write_all(asio::const_buffer buffer) {
    const std::vector<asio::const_buffer> bufs{buffer};
    auto [ec, n] = co_await io_->write_all(bufs);
    co_return ec;
}

namespace tunnel {

asio::awaitable<void> invoke_tunnel_handler(std::unique_ptr<http::TunnelHandler> handler,
                                            std::unique_ptr<TunnelIo> io) {
    auto stream = std::make_unique<EngineTunnelStream>(std::move(io));
    asio::awaitable<void> work = handler->call(std::move(stream));
    handler.reset();
    co_await std::move(work);
}

asio::awaitable<void> run_tunnel(TunnelTask task) {
    if (!task.upgrade) {
        task.emitter.emit(conn_event(Severity::Warn, EventKind::TunnelUpgradeFailed, "tunnel upgrade unavailable",
                                     task.connection_id));
        co_return;
    }
    UpgradeHandle::Outcome switched = co_await task.upgrade->wait();
    if (!switched) {
        task.emitter.emit(conn_event(Severity::Debug, EventKind::TunnelUpgradeFailed, "tunnel upgrade failed",
                                     task.connection_id));
        co_return;
    }
    const std::string_view kind = http::display(task.kind);
    task.emitter.emit(conn_event_owned(Severity::Info, EventKind::TunnelAccepted,
                                       fmt::format("tunnel accepted: {}", kind), task.connection_id));

    const auto ex = co_await asio::this_coro::executor;
    auto handler_task = concurrency::spawn(worker_executor(ex),
                                           invoke_tunnel_handler(std::move(task.handler), std::move(switched).value()));
    // The handler's end is waited for in one start-guarded wait, which the
    // request's cancellation ends early through the scope (no race of two
    // spawned branches, whose start could not fail soundly).
    bool cancelled = false;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    try {
        concurrency::DeadlineScope scope(ex, std::chrono::steady_clock::time_point::max(), state.slot());
        task.lifecycle->cancelled(scope.expiring_handler());
        auto [ec, outcome] = co_await handler_task.async_join(scope.tuple_guarded());
        if (ec == asio::error::no_memory) throw std::bad_alloc();
        cancelled = scope.finish();
    } catch (const std::bad_alloc&) {
        // The wait could not start (memory ran out): the handler is ended as
        // on a cancellation, not left running with the tunnel.
        cancelled = true;
    }
    // Stopped from outside (the connection stops its tunnels) or cancelled:
    // the handler task ends too, and lets go of the stream before the permit
    // goes back. Only a cancelled tunnel reports its close.
    const bool stopped =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (stopped || cancelled) {
        handler_task.abort();
        if (stopped) co_await asio::this_coro::reset_cancellation_state();
        co_await handler_task.async_join(concurrency::awaitable_tuple_guarded);
    }
    if (stopped) co_return;
    task.emitter.emit(conn_event_owned(Severity::Debug, EventKind::TunnelClosed,
                                       fmt::format("tunnel closed: {}", kind), task.connection_id));
}

}  // namespace tunnel
}  // namespace tarnwick::connection
