// The accept loop of a running server and its connection tasks. The loop
// reports the server running, waits for a listener to become readable (or for
// the shutdown), accepts every pending connection without blocking, gives
// each an id, admits it against the connection limit without waiting and
// starts its task in a task set; a task that fails is reaped and reported as
// it ends. Memory that runs out while it accepts ends only the connection
// being set up: the loop reports it as an accept error and goes on. On
// shutdown, or when a listener fails for good, it stops accepting, lets the
// tasks finish until the grace deadline, aborts the rest and marks the server
// stopped. A loop that throws marks the server failed, so no wait for its end
// hangs and its state does not stay running.
//
// Only readiness is ever waited for (see AcceptWake): a readiness wait loses
// nothing when it is cancelled, and the accept itself runs after the wait.
//
// Everything here is generic over the serve step (see ServeStep below), which
// is what a connection task runs once its stream is ready: the connection
// driver with the server's service, or a stand-in in tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_internals.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/permit_pool.hpp"
#include "concurrency/task_set.hpp"
#include "core/accept_errors.hpp"
#include "core/accept_wake.hpp"
#include "core/connection_setup.hpp"
#include "core/io_failure.hpp"
#include "core/lifecycle.hpp"
#include "core/runtime_config.hpp"
#include "core/server_builder.hpp"
#include "core/shutdown_broadcast.hpp"
#include "events/emitter.hpp"
#include "http/connection_meta.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::core {

// How a server's shutdown ended.
enum class ShutdownOutcome : std::uint8_t { Clean = 0, Timeout = 1, Forced = 2 };
// "clean shutdown", "shutdown timed out", "forced shutdown".
std::string_view display(ShutdownOutcome o) noexcept;
// "Clean", "Timeout", "Forced".
std::string_view debug_name(ShutdownOutcome o) noexcept;

// One bound listener of a running server.
struct ListenerEndpoint {
    enum class Kind : std::uint8_t { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string id;                                 // "tcp-0" or "unix-0"
    boost::asio::ip::tcp::endpoint addr;            // Tcp
    std::optional<std::string> path;                // Unix: absent for abstract or unnamed sockets

    static ListenerEndpoint tcp(boost::asio::ip::tcp::endpoint a) { return {Kind::Tcp, "tcp-0", a, std::nullopt}; }
    static ListenerEndpoint unix_socket(std::optional<std::string> p) {
        return {Kind::Unix, "unix-0", {}, std::move(p)};
    }

    // "tcp-0 tcp/127.0.0.1:8000", "unix-0 unix//run/x.sock", "unix-0 unix/abstract-or-unnamed".
    std::string display() const;
    friend bool operator==(const ListenerEndpoint&, const ListenerEndpoint&) = default;
};

inline std::vector<ListenerEndpoint> clone_endpoints(const std::vector<ListenerEndpoint>& endpoints) {
    return endpoints;
}

// The display texts joined with ", ".
std::string endpoint_text(const std::vector<ListenerEndpoint>& endpoints);

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;
using UnixSocket = boost::asio::local::stream_protocol::socket;
using TcpAcceptor = boost::asio::ip::tcp::acceptor;
using TcpSocket = boost::asio::ip::tcp::socket;

// A connection taken off a listening socket: close-on-exec and non-blocking,
// not yet registered with the runtime (the loop does that on the executor its
// connection task will run on).
struct AcceptedFd {
    UniqueFd fd;
    std::optional<boost::asio::ip::tcp::endpoint> peer;  // TCP only
};

namespace accept {

// Accepts one pending connection without waiting: nullopt when none is
// pending (would-block), or the accept error.
Result<std::optional<AcceptedFd>, IoFailure> try_accept(int listener_fd);

// Sets no-delay on a TCP socket; failures are ignored.
void set_no_delay(int fd) noexcept;

// The socket's own local address, when it can be read.
std::optional<boost::asio::ip::tcp::endpoint> local_address_of(int fd) noexcept;

// The events of the loop.
events::Event listener_ready_event(const std::string& endpoints);
// The severity of a connection's accepted and rejected events.
inline constexpr events::Severity kConnectionEventSeverity = events::Severity::Debug;
events::Event connection_accepted_event(std::uint64_t id, std::string_view listener);
events::Event connection_rejected_event(std::uint64_t id, std::string_view listener);
events::Event shutdown_complete_event(ShutdownOutcome outcome, std::uint64_t aborted);

}  // namespace accept

// What the core start moves into the accept loop.
struct AcceptLoopInputs {
    std::optional<TcpAcceptor> tcp;
    std::optional<boost::asio::ip::tcp::endpoint> tcp_local;
    std::optional<UnixAcceptor> unix_listener;
    std::vector<ListenerEndpoint> endpoints;
    ServerShared shared;
    concurrency::PermitPool admission;
    ShutdownReceiver shutdown;
    std::shared_ptr<Lifecycle> lifecycle;
    // Where connection tasks run, each on a strand of its own.
    boost::asio::any_io_executor runtime;
    // Every connection the TCP listener accepts has tcp_local as its local
    // address (the server bound the listener to one address itself), so it
    // is not asked of the kernel per connection.
    bool tcp_local_fixed = false;
};

namespace accept {

namespace detail {

namespace asio = boost::asio;

// Reports the connection tasks that failed since the last look; their ends
// (and the exceptions they hold) are freed here.
inline void reap_failed_tasks(concurrency::TaskSet& tasks, const events::EventEmitter& emitter) {
    while (auto end = tasks.try_join_next()) {
        if (!end->result && end->result.error().is_panic())
            emitter.emit(events::Event(events::Severity::Error, events::EventKind::ConnectionPanic,
                                       "connection task panicked"));
    }
}

// Counts a connection the shutdown did not let finish: its serving was cut
// short, or the forced shutdown aborted its task (a serving may end without
// an error on the abort's cancellation).
inline void count_if_unfinished(bool cut_short, const asio::cancellation_state& state,
                                std::atomic<std::uint64_t>& count) {
    if (cut_short || state.cancelled() != asio::cancellation_type::none) count.fetch_add(1, std::memory_order_relaxed);
}

inline asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Beside a connection's serving, watches the shutdown receiver: when the
// shutdown comes first the notice is triggered and the serving goes on. The
// watch is a hook on the broadcast in the task's frame, not a parked wait or
// a coroutine, so an idle connection keeps nothing on the heap for it. The
// notice is triggered on the thread that sends the shutdown (Serve::trigger
// may be called from any thread).
template <class Serve>
class ShutdownWatch {
public:
    ShutdownWatch(ShutdownReceiver rx, typename Serve::Notice notice)
        : hook_(std::move(rx), std::move(notice), [](const std::shared_ptr<void>& target) {
              Serve::trigger(std::static_pointer_cast<typename Serve::Notice::element_type>(target));
          }) {}

private:
    ShutdownHook hook_;
};

}  // namespace detail

// Registers an accepted descriptor with the runtime through `socket` (bound to
// the executor its connection will run on); the socket then owns it. A failure
// (the kernel out of memory or of watched descriptors) comes back as an accept
// error, and the descriptor closes with `accepted`.
template <class Socket, class Protocol>
std::optional<IoFailure> register_accepted(Socket& socket, const Protocol& protocol, AcceptedFd& accepted) {
    boost::system::error_code ec;
    socket.assign(protocol, accepted.fd.get(), ec);
    if (ec) return IoFailure::from_error_code(ec);
    (void)accepted.fd.release();
    return std::nullopt;
}

// The connections whose serving the shutdown cut short (their drain budget
// ran out first) or whose task it aborted, counted by their tasks as they
// end: the loop reports them as aborted, with the tasks that its abort ended
// by an error before they could count themselves.
using CutShortCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// What a TCP connection's task starts from: its socket and the set-up's
// inputs. They come on the heap, apart from the task's frame, so that the
// frame an idle connection keeps has no room for them once the serving has
// taken them.
struct TcpConnectionStart {
    TcpSocket socket;
    SetupInputs in;
};

// One TCP connection task: runs the set-up and the serving, and triggers the
// connection's notice when the server's shutdown arrives first. The permit
// goes back when it ends; a serving the shutdown cut short or aborted is
// counted. Its frame is the only one the set-up keeps while the connection is
// served: the steps after it hand their awaitables on, and those that wait
// keep their own copy of the inputs.
//
// A task that fails before it ever waits (memory ran out as it began) ends
// inside its spawn: its end is delivered there, in place (see
// asio_internals::SpawnCompletion), not posted, which memory this short
// could refuse with no way back.
template <class Serve>
boost::asio::awaitable<void> tcp_connection_task(std::unique_ptr<TcpConnectionStart> start,
                                                 concurrency::PermitPool::Permit permit, Serve serve,
                                                 ShutdownReceiver rx, CutShortCount cut_short) {
    std::exception_ptr failure;
    try {
        auto held = std::move(permit);
        auto notice = serve.make_notice();
        const detail::ShutdownWatch<Serve> watch(std::move(rx), notice);
        boost::asio::awaitable<void> serving =
            serve_accepted_connection(std::move(start->socket), start->in, serve, notice);
        start.reset();
        co_await std::move(serving);
        detail::count_if_unfinished(Serve::cut_short(notice), co_await boost::asio::this_coro::cancellation_state,
                                    *cut_short);
    } catch (...) {
        failure = std::current_exception();
    }
    (co_await asio_internals::SpawnCompletion{}) = true;
    if (failure) std::rethrow_exception(failure);
}

// One Unix-domain connection task: no set-up, a meta with every field absent.
// Its end is delivered as a TCP one's is.
template <class Serve>
boost::asio::awaitable<void> unix_connection_task(UnixSocket socket, std::uint64_t id,
                                                  concurrency::PermitPool::Permit permit, ServerShared shared,
                                                  Serve serve, ShutdownReceiver rx, CutShortCount cut_short) {
    std::exception_ptr failure;
    try {
        auto held = std::move(permit);
        auto notice = serve.make_notice();
        const detail::ShutdownWatch<Serve> watch(std::move(rx), notice);
        co_await serve.serve(std::move(socket), http::ConnectionMeta{}, shared, notice, id);
        detail::count_if_unfinished(Serve::cut_short(notice), co_await boost::asio::this_coro::cancellation_state,
                                    *cut_short);
    } catch (...) {
        failure = std::current_exception();
    }
    (co_await asio_internals::SpawnCompletion{}) = true;
    if (failure) std::rethrow_exception(failure);
}

// The connections the loop starts before it lets them run: a burst of new
// connections then has the requests of a few slices in progress at once, not
// one each, and the memory those requests held is not left spread between
// the connections' own when they end. Measured (1,000 connections, one
// request each, RSS growth): idle memory per connection 6.4-8.4 -> 5.9 KiB
// static, 9.5-10.1 -> 6.2-7.2 KiB with a handler; other slices not measured.
inline constexpr std::size_t kAcceptSlice = 16;

// A round of the loop's queue that takes this long means a busy thread. The
// kernel reports a listener ready only behind every connection that turned
// ready before it, under load a whole round of them later; so a busy loop
// also looks at its listeners itself once per round of at least this long
// (one accept that finds nothing, per round). A shorter round ends the
// looking, and readiness wakes the loop again. Measured at 1,024 connections:
// 830 accepts that found nothing in 135k static GETs (4 in 155k at 32), and
// a newcomer's first answer at p99 25-39 ms against 50-87 ms without it.
inline constexpr std::chrono::microseconds kBusyRound{200};

// Takes every connection pending on one listener, each admitted on its own,
// a slice at a time; a shutdown that arrives meanwhile stops the batch. True
// when the loop must stop (an accept error that ends it).
template <class Serve>
boost::asio::awaitable<bool> accept_pending(AcceptLoopInputs& in, bool on_tcp, concurrency::TaskSet& tasks,
                                            const Serve& serve, AcceptWake& wake, const BackoffSleeper& sleeper,
                                            AcceptErrorState& errors, const CutShortCount& cut_short) {
    namespace asio = boost::asio;
    const events::EventEmitter& emitter = in.shared.limits->emitter;
    const ShutdownReceiver& rx = in.shutdown;
    const int listener_fd = on_tcp ? in.tcp->native_handle() : in.unix_listener->native_handle();
    std::size_t started = 0;
    while (!rx.is_ready()) {
        if (started == kAcceptSlice) {
            started = 0;
            co_await wake.yield();
            continue;
        }
        Result<std::optional<AcceptedFd>, IoFailure> got = try_accept(listener_fd);
        if (!got) co_return co_await handle_accept_error(got.error(), sleeper, errors, emitter);
        if (!got.value()) break;  // nothing more pending
        AcceptedFd accepted = std::move(*got.value());
        const std::string_view listener = on_tcp ? "tcp-0" : "unix-0";
        if (on_tcp) set_no_delay(accepted.fd.get());
        const std::uint64_t id = emitter.take_connection_id();
        // Built only for a sink that writes it: most servers run quiet.
        if (emitter.enabled(kConnectionEventSeverity)) emitter.emit(connection_accepted_event(id, listener));
        auto permit = in.admission.try_acquire();
        if (!permit) {
            errors.clear();
            emitter.emit(connection_rejected_event(id, listener));
            continue;  // `accepted` closes the socket unanswered
        }
        // The socket is registered here, on the executor its task will run
        // on, so that a failure is an accept error with its back-off.
        const auto task_ex = tasks.task_executor();
        std::optional<IoFailure> unregistered;
        if (on_tcp) {
            const auto peer = accepted.peer.value_or(boost::asio::ip::tcp::endpoint{});
            const auto local = in.tcp_local_fixed && in.tcp_local
                                   ? *in.tcp_local
                                   : local_address_of(accepted.fd.get())
                                         .value_or(in.tcp_local.value_or(boost::asio::ip::tcp::endpoint{}));
            TcpSocket socket(task_ex);
            unregistered = register_accepted(socket, peer.protocol(), accepted);
            // Made in its block, not built aside and moved in: the socket and inputs move once.
            // The task's frame and its spawn's live as long as the connection.
            if (!unregistered)
                asio_internals::with_heap_blocks([&] {
                    tasks.spawn_on(task_ex, tcp_connection_task<Serve>(
                                                std::make_unique<TcpConnectionStart>(
                                                    std::move(socket), SetupInputs{peer, local, listener, id, in.shared}),
                                                std::move(*permit), serve, rx.subscribe(), cut_short));
                });
        } else {
            UnixSocket socket(task_ex);
            unregistered = register_accepted(socket, asio::local::stream_protocol(), accepted);
            if (!unregistered)
                asio_internals::with_heap_blocks([&] {
                    tasks.spawn_on(task_ex, unix_connection_task<Serve>(std::move(socket), id, std::move(*permit),
                                                                       in.shared, serve, rx.subscribe(), cut_short));
                });
        }
        if (unregistered) {
            permit.reset();
            accepted.fd.reset();
            if (co_await handle_accept_error(*unregistered, sleeper, errors, emitter)) co_return true;
            continue;
        }
        errors.clear();
        ++started;
    }
    co_return false;
}

// How long the loop's thread pauses when memory is so short that not even
// its back-off could be armed (which is rare: the wait is made while memory
// is there, and its state kept in memory set aside).
inline constexpr std::chrono::milliseconds kOutOfMemoryPause{1};

// The loop itself; its result is Clean or Timeout.
template <class Serve>
boost::asio::awaitable<ShutdownOutcome> accept_loop_body(AcceptLoopInputs in, Serve serve) {
    namespace asio = boost::asio;

    if (!in.lifecycle->mark_running()) {
        in.lifecycle->mark_failed();
        co_return ShutdownOutcome::Clean;
    }
    const events::EventEmitter emitter = in.shared.limits->emitter;
    emitter.emit(listener_ready_event(endpoint_text(in.endpoints)));

    const CutShortCount cut_short = std::make_shared<std::atomic<std::uint64_t>>(0);
    concurrency::TaskSet tasks(in.runtime);
    AcceptErrorState errors;
    const ShutdownReceiver& rx = in.shutdown;

    {
        AcceptWake wake(co_await asio::this_coro::executor);
        // Backs off on the wake: a shutdown ends the wait, and the wait
        // needs nothing of the heap.
        const BackoffSleeper sleeper = [&wake](Duration d) { return wake.back_off(d); };
        // Arms every source whose wait is not armed.
        const auto arm_all = [&] {
            if (in.tcp) wake.arm_listener(*in.tcp);
            if (in.unix_listener) wake.arm_listener(*in.unix_listener);
            wake.arm_shutdown(rx);
            wake.arm_task_ended(tasks);
        };
        arm_all();
        bool stop = false;
        // Looking at the listeners once per round of the queue (see
        // kBusyRound); their readiness waits stay armed meanwhile.
        bool looking = false;
        // Memory ran out part-way through the last pass; then the next pass
        // looks at the listeners at once, for the connections it left pending.
        bool short_of_memory = false;
        bool look_again = false;
        // The loop's wait for its back-off when memory is out. Made while
        // memory is there, and made again as soon as one has ended (in the
        // block the ended one's frame has just freed), so that a loop short
        // of memory can still suspend and leave its thread to the
        // connections, whose ends give memory back.
        using BackoffWait = asio::awaitable<std::tuple<AcceptWake::error_code>>;
        std::optional<BackoffWait> backoff_wait;
        const auto make_backoff_wait = [&]() noexcept {
            if (backoff_wait) return;
            try {
                backoff_wait.emplace(wake.async_wait(
                    concurrency::awaitable_tuple_guarded,
                    AcceptWake::BackoffOver | AcceptWake::TurnTaken | AcceptWake::Shutdown));
            } catch (const std::bad_alloc&) {
            }
        };
        make_backoff_wait();
        while (!stop) {
            try {
                // The reserve is taken again before the loop accepts: when it
                // cannot be, memory is still short.
                if (!short_of_memory && !wake.take_reserve()) short_of_memory = true;
                if (std::exchange(short_of_memory, false)) {
                    // The reserve is not held here: the catch below let go of
                    // it, or it could not be taken again.
                    look_again = true;
                    // Reported and backed off as an accept error (memory too
                    // short for the report leaves it out), with nothing that
                    // needs a coroutine frame: the wait was made earlier.
                    Duration backoff = Duration::from_millis(ACCEPT_ERROR_BACKOFF_MS.front());
                    try {
                        backoff = report_accept_error(IoFailure::os(ENOMEM), errors, emitter).value_or(backoff);
                    } catch (const std::bad_alloc&) {
                    }
                    make_backoff_wait();
                    if (backoff_wait && wake.arm_backoff_in_place(backoff)) {
                        {
                            BackoffWait waiting = std::move(*backoff_wait);
                            backoff_wait.reset();
                            auto [ec] = co_await std::move(waiting);
                            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
                        }
                        make_backoff_wait();
                    } else {
                        // Not even that could be had: the thread pauses a
                        // moment instead, so that the loop does not spin.
                        std::this_thread::sleep_for(kOutOfMemoryPause);
                    }
                    if (wake.fired(AcceptWake::Shutdown)) break;
                    arm_all();
                }
                if (looking || look_again) {
                    const auto round_start = std::chrono::steady_clock::now();
                    co_await wake.yield();
                    looking = std::chrono::steady_clock::now() - round_start >= kBusyRound;
                } else if (!wake.fired()) {
                    co_await wake.async_wait(concurrency::awaitable_tuple_guarded);
                }
                co_await detail::throw_if_cancelled();
                const unsigned fired = wake.take();
                if ((fired & AcceptWake::Shutdown) != 0U) break;
                if ((fired & AcceptWake::TaskEnded) != 0U) {
                    detail::reap_failed_tasks(tasks, emitter);
                    wake.arm_task_ended(tasks);
                }
                for (const auto source : {AcceptWake::TcpReadable, AcceptWake::UnixReadable}) {
                    const bool on_tcp = source == AcceptWake::TcpReadable;
                    const bool ready = (fired & source) != 0U;
                    const bool listening = on_tcp ? in.tcp.has_value() : in.unix_listener.has_value();
                    if (!(ready || ((looking || look_again) && listening)) || stop) continue;
                    if (const auto wait_ec = ready ? wake.listener_error(source) : AcceptWake::error_code()) {
                        stop = co_await handle_accept_error(IoFailure::from_error_code(wait_ec), sleeper, errors,
                                                            emitter);
                    } else {
                        stop = co_await accept_pending(in, on_tcp, tasks, serve, wake, sleeper, errors, cut_short);
                    }
                    if (stop) break;
                    if (!ready) continue;  // its wait is still armed
                    if (on_tcp) wake.arm_listener(*in.tcp);
                    else wake.arm_listener(*in.unix_listener);
                    // A newcomer came: the next round tells whether the thread is busy.
                    looking = true;
                }
                look_again = false;
            } catch (const std::bad_alloc&) {
                // Memory ran out in the loop's own step, or in setting up a
                // connection, which is closed unanswered with what held it
                // (its socket, its permit). The loop is not ended by it: the
                // shortage is reported and backed off as an accept error, then
                // every wait is armed again.
                short_of_memory = true;
                wake.let_go_of_reserve();
            }
        }
    }

    emitter.emit(events::Event(events::Severity::Info, events::EventKind::ShutdownRequested, "shutdown requested"));
    in.lifecycle->begin_drain(emitter);
    const auto deadline = deadline_after(in.shared.config->limits.graceful_shutdown_timeout);

    ShutdownOutcome outcome = ShutdownOutcome::Clean;
    std::uint64_t aborted = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome = ShutdownOutcome::Timeout;
            break;
        }
        auto [ec, end] =
            co_await concurrency::wait_until(deadline, [&](auto token) { return tasks.async_join_next(token); });
        co_await detail::throw_if_cancelled();
        if (ec) continue;  // the deadline (found above) or a wait that ended early: look at the clock again
        if (!end) break;  // every task has finished
        if (!end->result && end->result.error().is_panic())
            emitter.emit(events::Event(events::Severity::Error, events::EventKind::ConnectionPanic,
                                       "connection task panicked during drain"));
    }

    if (outcome == ShutdownOutcome::Timeout) {
        emitter.emit(events::Event(events::Severity::Warn, events::EventKind::ForcedShutdownStarted,
                                   "grace deadline exceeded, aborting remaining tasks"));
        tasks.abort_all();
        for (;;) {
            auto [ec, end] = co_await tasks.async_join_next(concurrency::awaitable_tuple_guarded);
            co_await detail::throw_if_cancelled();
            if (ec) continue;
            if (!end) break;
            if (end->result) continue;
            // Ended by the abort with an error, before it could count
            // itself. A panic is reported as one, as during the drain.
            if (end->result.error().is_cancelled()) ++aborted;
            else
                emitter.emit(events::Event(events::Severity::Error, events::EventKind::ConnectionPanic,
                                           "connection task panicked during forced shutdown"));
        }
    }
    // The connections the shutdown cut short did not finish either: they
    // count as aborted, and the shutdown was not clean. Read once every task
    // has left the set: each counts itself before it leaves, so none that
    // ends meanwhile is missed or counted twice.
    aborted += cut_short->load(std::memory_order_relaxed);
    if (aborted > 0) outcome = ShutdownOutcome::Timeout;

    (void)in.lifecycle->mark_stopped();
    emitter.emit(shutdown_complete_event(outcome, aborted));
    co_return outcome;
}

// The server task: the loop, and on a failure of its own (not an abort, whose
// caller settles the state) the lifecycle marked failed, which ends every
// wait on it; the failure stays the task's outcome.
template <class Serve>
boost::asio::awaitable<ShutdownOutcome> accept_loop(AcceptLoopInputs in, Serve serve) {
    const std::shared_ptr<Lifecycle> lifecycle = in.lifecycle;
    std::exception_ptr failure;
    try {
        co_return co_await accept_loop_body(std::move(in), std::move(serve));
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) failure = std::current_exception();
        else throw;
    } catch (...) {
        failure = std::current_exception();
    }
    lifecycle->mark_failed();
    std::rethrow_exception(failure);
}

}  // namespace accept
}  // namespace tarnwick::core
