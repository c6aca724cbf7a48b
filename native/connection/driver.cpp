#include "connection/driver.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "concurrency/latch.hpp"
#include "connection/conn_events.hpp"
#include "connection/pipeline.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using events::EventKind;
using events::Severity;

Http1Settings http1_builder_from_settings(const ConnectionSettings& settings) {
    Http1Settings s;
    if (!settings.header_read_timeout.is_zero()) s.header_read_timeout = settings.header_read_timeout;
    s.max_buf_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(settings.max_buf_size, kMinReadBufferSize),
                                std::numeric_limits<std::size_t>::max()));
    s.max_headers = static_cast<std::size_t>(settings.max_headers);
    s.keep_alive = true;
    s.half_close = false;
    s.date_header = false;
    s.upgrades = true;
    return s;
}

Duration drain_budget(const ConnectionSettings& settings) noexcept {
    return std::min(settings.graceful_shutdown_timeout, Duration::from_secs(5));
}

namespace driver {

std::optional<http::CancellationReason> connection_closed_event(const Http1Outcome& outcome,
                                                                std::uint64_t connection_id,
                                                                const events::EventEmitter& emitter) {
    if (outcome) {
        emitter.emit(conn_event(Severity::Debug, EventKind::KeepAliveClosed, "connection closed", connection_id));
        return std::nullopt;
    }
    const Http1Error& error = outcome.error();
    if (error.is_timeout()) {
        emitter.emit(conn_event(Severity::Warn, EventKind::HeaderTimeout, "header read timeout", connection_id));
        return http::CancellationReason::ConnectionTimeout;
    }
    if (error.is_parse()) {
        emitter.emit(conn_event_owned(Severity::Debug, EventKind::ParserRejection,
                                      fmt::format("parser rejection: {}", events::sanitize_message(error.display())),
                                      connection_id));
    } else {
        emitter.emit(conn_event_owned(Severity::Debug, EventKind::ClientDisconnect,
                                      fmt::format("connection error: {}", events::sanitize_message(error.display())),
                                      connection_id));
    }
    return http::CancellationReason::PeerDisconnected;
}

namespace {

// The engine connection running beside the driver on the connection's
// strand; the driver waits on its end without ever cancelling a read.
struct EngineRun : std::enable_shared_from_this<EngineRun> {
    std::shared_ptr<Http1Connection> connection;
    concurrency::Latch done;
    std::optional<Http1Outcome> outcome;
    asio::cancellation_signal cancel;
    // The driver's wake-up timer, cancelled once the engine has ended.
    std::weak_ptr<asio::steady_timer> wake;

    void start(const asio::any_io_executor& ex) {
        asio::co_spawn(ex, connection->run(),
                       asio::bind_cancellation_slot(cancel.slot(), [self = shared_from_this()](std::exception_ptr e,
                                                                                              Http1Outcome r) {
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error& se) {
                                   r = Err{Http1Error::io(se.code())};
                               } catch (...) {
                                   r = Err{Http1Error::io(asio::error::connection_aborted)};
                               }
                           }
                           self->outcome = std::move(r);
                           self->done.set();
                           if (auto timer = self->wake.lock()) timer->cancel();
                       }));
    }
    bool finished() const noexcept { return done.is_set(); }
    asio::awaitable<void> wait() { co_await done.async_wait(asio::as_tuple(asio::use_awaitable)); }
    // Drops the connection where it stands and waits until it has ended.
    asio::awaitable<void> stop() {
        if (finished()) co_return;
        cancel.emit(asio::cancellation_type::terminal);
        co_await wait();
    }
};

enum class EndPath { TotalTimeout, CloseRequest, IdleTimeout, WriteStall, Shutdown, Finished };

// now - then, zero when then lies ahead.
Clock::duration elapsed_since(Instant now, Instant then) noexcept {
    return now > then ? now - then : Clock::duration::zero();
}

bool reached(Clock::duration elapsed, Duration limit) noexcept { return elapsed >= limit.to_chrono_saturating(); }

// When to look again at a limit that does not run now: a later start of it
// (busy -> idle, a response write beginning) lies at least a full limit away.
std::optional<Instant> recheck_deadline(Instant now, Duration limit) noexcept {
    return checked_deadline(now, std::max(limit, Duration::from_millis(1)));
}

struct Driver {
    std::shared_ptr<const ConnectionShared> shared;
    std::shared_ptr<ShutdownNotice> notice;
    std::shared_ptr<EngineRun> engine_run = std::make_shared<EngineRun>();
    EngineRun& engine = *engine_run;
    std::optional<Instant> total_deadline;
    std::shared_ptr<asio::steady_timer> wake;  // the watch sleeps on it
    asio::cancellation_signal shutdown_wait;
    asio::cancellation_signal close_wait;

    Driver(std::shared_ptr<const ConnectionShared> s, std::shared_ptr<ShutdownNotice> n)
        : shared(std::move(s)), notice(std::move(n)) {}
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    // A driver that is itself stopped midway drops the engine connection too.
    ~Driver() {
        if (!engine.finished()) engine.cancel.emit(asio::cancellation_type::terminal);
        shutdown_wait.emit(asio::cancellation_type::terminal);
        close_wait.emit(asio::cancellation_type::terminal);
    }

    const ConnectionSettings& settings() const { return *shared->settings; }
    ConnectionActivity& activity() const { return *shared->activity; }
    std::uint64_t cid() const { return shared->connection_id; }
    const events::EventEmitter& emitter() const { return shared->emitter; }

    void cancel_requests(http::CancellationReason reason) const {
        shared->registry->cancel_all(reason, cid(), emitter());
    }

    asio::awaitable<void> wait_shutdown() {
        if (!notice) {
            // Without a notice the connection never hears of a shutdown.
            asio::steady_timer never(co_await asio::this_coro::executor, Instant::max());
            co_await never.async_wait(asio::use_awaitable);
        }
        co_await notice->notified();
    }

    // Arms the one-shot wake-ups of the watch for a shutdown and for a close
    // request; both only cancel its timer, on the strand.
    void arm_wakes(const asio::any_io_executor& ex) {
        auto kick = [weak = std::weak_ptr<asio::steady_timer>(wake)](boost::system::error_code ec) {
            if (ec) return;
            if (auto timer = weak.lock()) timer->cancel();
        };
        if (notice)
            notice->latch().async_wait(
                asio::bind_cancellation_slot(shutdown_wait.slot(), asio::bind_executor(ex, kick)));
        activity().close_requested().async_wait(
            asio::bind_cancellation_slot(close_wait.slot(), asio::bind_executor(ex, kick)));
    }

    bool shutdown_triggered() const noexcept { return notice && notice->is_triggered(); }

    // The end that is due now, if any; otherwise `next` is the earliest time a
    // limit could be reached. Activity only moves the idle and stall deadlines
    // later, so a wake-up that comes early just looks again.
    std::optional<EndPath> due(std::optional<Instant>& next) {
        const Duration idle = settings().keep_alive_idle_timeout;
        const Duration stall = settings().response_write_timeout;
        const Instant now = Clock::now();
        if (total_deadline && now >= *total_deadline) return EndPath::TotalTimeout;
        if (activity().take_close_request()) return EndPath::CloseRequest;
        const ActivitySnapshot snap = activity().snapshot();
        const std::size_t tunnels = activity().tunnel_task_count();
        const bool busy = tunnels > 0 || snap.in_flight > 0 || snap.writing > 0 || snap.deferred_bodies > 0;
        if (!busy && reached(elapsed_since(now, snap.last_activity), idle)) return EndPath::IdleTimeout;
        if (snap.writing > 0 && reached(elapsed_since(now, snap.last_write_progress), stall))
            return EndPath::WriteStall;

        next = total_deadline;
        next = earlier_deadline(next, busy ? recheck_deadline(now, idle) : checked_deadline(snap.last_activity, idle));
        next = earlier_deadline(next, snap.writing > 0 ? checked_deadline(snap.last_write_progress, stall)
                                                       : recheck_deadline(now, stall));

        if (engine.finished()) return EndPath::Finished;
        if (shutdown_triggered()) return EndPath::Shutdown;
        return std::nullopt;
    }

    // What an end reports, and the requests it cancels, before the drain.
    // Kept out of the coroutine, whose frame an idle connection holds.
    void announce(EndPath path) const {
        switch (path) {
            case EndPath::TotalTimeout:
                emitter().emit(
                    conn_event(Severity::Warn, EventKind::ConnectionTotalTimeout, "connection total timeout", cid()));
                cancel_requests(http::CancellationReason::ConnectionTimeout);
                break;
            case EndPath::IdleTimeout:
                emitter().emit(
                    conn_event(Severity::Debug, EventKind::KeepAliveIdleTimeout, "keep-alive idle timeout", cid()));
                break;
            case EndPath::WriteStall:
                emitter().emit(conn_event(Severity::Warn, EventKind::WriteStallTimeout,
                                          "response write stall timeout", cid()));
                cancel_requests(http::CancellationReason::ConnectionTimeout);
                break;
            case EndPath::Shutdown:
                cancel_requests(http::CancellationReason::ServerShutdown);
                break;
            case EndPath::CloseRequest:
            case EndPath::Finished:
                break;
        }
    }

    asio::awaitable<void> drain() {
        if (!engine.connection->upgraded()) engine.connection->graceful_shutdown();
        const std::optional<Instant> deadline = checked_deadline(Clock::now(), drain_budget(settings()));
        if (!engine.finished()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Instant::max()));
            co_await (engine.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        if (!engine.finished()) {
            emitter().emit(conn_event(Severity::Debug, EventKind::ClientDisconnect,
                                      "post-shutdown drain budget expired; closing connection", cid()));
            co_await engine.stop();
        }
    }

    asio::awaitable<void> stop_tunnels_now() { co_await activity().wait_for_tunnels(Clock::now()); }

    asio::awaitable<void> after_finish(std::optional<http::CancellationReason> reason) {
        if (reason) cancel_requests(*reason);
        if (activity().tunnel_task_count() == 0) co_return;
        auto first = co_await (wait_shutdown() || activity().wait_for_tunnels(total_deadline));
        if (first.index() == 0) {
            cancel_requests(http::CancellationReason::ServerShutdown);
            co_await activity().wait_for_tunnels(checked_deadline(Clock::now(), drain_budget(settings())));
            co_return;
        }
        if (!std::get<1>(first)) cancel_requests(http::CancellationReason::ConnectionTimeout);
    }

    asio::awaitable<void> run() {
        const auto ex = co_await asio::this_coro::executor;
        wake = std::make_shared<asio::steady_timer>(ex);
        engine.wake = wake;
        arm_wakes(ex);
        engine.start(ex);
        // The watch sleeps on one timer set to the earliest time a limit could
        // be reached; the ends that cannot wait (the engine's end, a shutdown,
        // a close request) cancel the timer. A normal request therefore wakes
        // it not at all. It runs in this frame: an idle connection keeps one
        // frame less.
        EndPath path = EndPath::Finished;
        for (;;) {
            std::optional<Instant> next;
            if (const auto now_due = due(next)) {
                path = *now_due;
                break;
            }
            wake->expires_at(next.value_or(Instant::max()));
            co_await wake->async_wait(asio::as_tuple(asio::deferred));
            if (engine.finished()) break;
            if (shutdown_triggered()) {
                path = EndPath::Shutdown;
                break;
            }
        }
        co_await end(path);
    }

    // The end of the connection: reported, drained, its tunnels waited for.
    // A frame of its own, so the watch's frame (what an idle connection
    // holds) keeps none of this.
    asio::awaitable<void> end(EndPath path) {
        announce(path);
        switch (path) {
            case EndPath::Finished:
                co_await after_finish(connection_closed_event(*engine.outcome, cid(), emitter()));
                break;
            case EndPath::Shutdown:
                co_await drain();
                co_await activity().wait_for_tunnels(checked_deadline(Clock::now(), drain_budget(settings())));
                break;
            case EndPath::CloseRequest:
                co_await drain();
                cancel_requests(http::CancellationReason::ConnectionTimeout);
                co_await stop_tunnels_now();
                break;
            case EndPath::TotalTimeout:
            case EndPath::IdleTimeout:
            case EndPath::WriteStall:
                co_await drain();
                co_await stop_tunnels_now();
                break;
        }
        co_await engine.stop();
    }
};

ConnectionShared make_shared_state(std::shared_ptr<const ConnectionSettings> settings, http::ConnectionMeta meta,
                                   std::shared_ptr<http::Service> service, BodyPolicy body_policy,
                                   const ServiceLimits& limits, std::uint64_t connection_id) {
    ConnectionShared s{
        .settings = settings,
        .meta = std::move(meta),
        .service = std::move(service),
        .body_policy = body_policy,
        .file_streams = limits.file_streams,
        .activity = ConnectionActivity::create(limits.emitter),
        .registry = std::make_shared<RequestRegistry>(),
        .emitter = limits.emitter,
        .in_flight = limits.in_flight,
        .tunnels = limits.tunnels,
        .connection_id = connection_id,
        .write_policy = {},
        .conversion = {},
    };
    const ResponsePolicyConfig& policy = settings->response_policy;
    s.write_policy.stripped_headers = policy.stripped_response_headers;
    s.write_policy.server_identification = policy.server_identification;
    s.write_policy.system_date = policy.date_policy == DatePolicy::System;
    s.conversion.chunk_size = static_cast<std::size_t>(std::max<std::uint64_t>(settings->stream_chunk_size, 1));
    s.conversion.emitter = limits.emitter;
    s.conversion.connection_id = connection_id;
    if (limits.blocking_pool) s.conversion.spawner = pool_spawner(*limits.blocking_pool);
    return s;
}

}  // namespace

asio::awaitable<void> finished_at_once() { co_return; }

namespace {

// Runs the driver it owns to its end: the only frame the driver keeps besides
// its own run, so that an idle connection holds no copy of its set-up.
asio::awaitable<void> drive(std::unique_ptr<Driver> driver) { co_await driver->run(); }

}  // namespace

asio::awaitable<void> serve_io(std::unique_ptr<Http1Io> io, http::ConnectionMeta meta,
                               std::shared_ptr<http::Service> service, BodyPolicy body_policy, ConnectionConfig config,
                               std::shared_ptr<const ServiceLimits> limits, std::shared_ptr<ShutdownNotice> notice,
                               std::uint64_t connection_id) {
    if (!limits)
        limits = std::make_shared<const ServiceLimits>(ServiceLimits{
            concurrency::PermitPool(std::numeric_limits<std::size_t>::max()), events::default_emitter(), std::nullopt,
            std::nullopt});
    const ServiceLimits& lim = *limits;
    if (!config) {
        lim.emitter.emit(conn_event_owned(
            Severity::Error, EventKind::ConnectionRejected,
            fmt::format("caller-owned connection rejected invalid RuntimeConfig: {}", config.error()),
            connection_id));
        return finished_at_once();
    }
    std::shared_ptr<const ConnectionSettings> settings = std::move(config).value();

    auto shared = std::make_shared<const ConnectionShared>(make_shared_state(
        settings, std::move(meta), std::move(service), body_policy, lim, connection_id));
    shared->emitter.emit(conn_event(Severity::Debug, EventKind::ProtocolNegotiated, "application protocol selected",
                                    connection_id)
                             .with_field("protocol", std::string("http/1.1")));

    auto tracked = std::make_unique<TrackedIo>(std::move(io), shared->activity);
    auto driver = std::make_unique<Driver>(shared, std::move(notice));
    driver->engine.connection = std::make_shared<Http1Connection>(
        std::move(tracked), http1_builder_from_settings(*settings), std::make_shared<ConnectionService>(shared));
    if (!settings->connection_total_timeout.is_zero())
        driver->total_deadline = checked_deadline(shared->activity->started(), settings->connection_total_timeout);
    return drive(std::move(driver));
}

}  // namespace driver
}  // namespace tarnwick::connection
