/*
 * Follows a request body that outlives the start of its response, using two independent coroutines
 * that share the request's lifecycle and the connection's activity. One waits for the body to end,
 * settles the activity's record of it and emits a debug event. The other waits under a deadline
 * and, if the body is still active then, marks it failed, warns and requests a close. The driver's
 * watch picks that request up and ends the connection.
 */
#include "connection/deferred_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "concurrency/join_handle.hpp"
#include "connection/conn_events.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection::deferred_body {

namespace asio = boost::asio;
using events::EventKind;
using events::Severity;

asio::awaitable<void> watch_completion(std::shared_ptr<http::RequestLifecycle> lifecycle,
                                       std::shared_ptr<ConnectionActivity> activity, std::uint64_t connection_id,
                                       events::EventEmitter emitter) {
    co_await lifecycle->wait_terminal(concurrency::awaitable_tuple_guarded);
    // Done here for every ending, before the event; the deadline task never does it, even when it
    // fails the body itself.
    activity->finish_deferred_body();
    // Any state but Finished counts as abandoned, including a failure set by the deadline task.
    if (lifecycle->state() == http::RequestState::Finished)
        emitter.emit(conn_event(Severity::Debug, EventKind::DeferredBodyCompleted,
                                "deferred body completed after response-start", connection_id));
    else
        emitter.emit(conn_event(Severity::Debug, EventKind::DeferredBodyAbandoned,
                                "deferred body abandoned/failed after response-start; connection will close",
                                connection_id));
}

asio::awaitable<void> read_with_timeout(std::shared_ptr<http::RequestLifecycle> lifecycle, Instant deadline,
                                        std::shared_ptr<ConnectionActivity> activity, std::uint64_t connection_id,
                                        events::EventEmitter emitter) {
    // One start-guarded wait, cancelled at the deadline.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // A deadline already past is valid: the test passes Clock::now(), and a body still active
    // fails.
    concurrency::DeadlineScope scope(co_await asio::this_coro::executor, deadline, state.slot());
    (void)co_await lifecycle->wait_terminal(scope.tuple_guarded());
    if (!scope.finish() || lifecycle->state() != http::RequestState::Active) co_return;
    // Only a body still active is failed (and its consumer told why); one that
    // ended since the check above keeps its end and the connection.
    if (!lifecycle->mark_failed(http::CancellationReason::ConnectionTimeout)) co_return;
    emitter.emit(conn_event(Severity::Warn, EventKind::BodyReadTimeout, "deferred body read timeout", connection_id));
    emitter.emit(conn_event(Severity::Warn, EventKind::DeferredBodyTimeout,
                            "deferred body read timeout; closing connection", connection_id));
    // Comes after mark_failed, so the body already carries ConnectionTimeout when the driver
    // reacts. The driver announces nothing for a close request, so the two warnings above are its
    // report.
    activity->request_close();
}

void spawn_watcher(const asio::any_io_executor& ex, std::shared_ptr<http::RequestLifecycle> lifecycle,
                   std::shared_ptr<ConnectionActivity> activity, std::uint64_t connection_id,
                   events::EventEmitter emitter) {
    // The coroutine takes its parameters by value, so its frame shares ownership of both objects
    // after the caller returns.
    concurrency::spawn(worker_executor(ex), watch_completion(std::move(lifecycle), std::move(activity), connection_id,
                                            std::move(emitter)));
}

void spawn_reader(const asio::any_io_executor& ex, std::shared_ptr<http::RequestLifecycle> lifecycle,
                  Instant deadline, std::shared_ptr<ConnectionActivity> activity, std::uint64_t connection_id,
                  events::EventEmitter emitter) {
    // The deadline is a point in time, not a duration, so any delay before the task starts uses up
    // reading time.
    concurrency::spawn(worker_executor(ex), read_with_timeout(std::move(lifecycle), deadline, std::move(activity), connection_id,
                                             std::move(emitter)));
}

}  // namespace tarnwick::connection::deferred_body
