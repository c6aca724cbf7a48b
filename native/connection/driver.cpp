#include "connection/driver.hpp"

#include <limits>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/asio_internals.hpp"
#include "base/heap_allocator.hpp"
#include "base/thread_owned.hpp"
#include "connection/conn_events.hpp"
#include "connection/pipeline.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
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
        // An event is stamped with the time as it is made (a formatted
        // date, thousands of instructions): one a quiet sink drops is not made.
        if (emitter.enabled(Severity::Debug))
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

// The ends the watch decides; an engine that ends first has none.
enum class EndPath { TotalTimeout, CloseRequest, IdleTimeout, WriteStall, Shutdown };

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

// The driver of one connection. The engine runs in the driver's own frame;
// the watch over the connection's limits is a timer callback beside it, set
// to the earliest time a limit could be reached, and the ends that cannot
// wait (a shutdown, a close request) wake it through one-shot hooks. A normal
// request therefore wakes the watch not at all, and an idle connection keeps
// one frame and one timer wait for it.
struct Driver final : ConnectionWake, std::enable_shared_from_this<Driver> {
    std::shared_ptr<const ConnectionShared> shared;
    std::shared_ptr<ShutdownNotice> notice;
    std::optional<Http1Connection> connection;  // made with the driver, in its block
    std::optional<Instant> total_deadline;
    std::optional<asio::steady_timer> timer;  // the watch, then the drain budget
    std::uint32_t armed = 0;                  // the timer wait whose wake-up counts
    std::optional<EndPath> path;              // the end the watch decided
    bool finished = false;                    // the engine has ended (in the padding after `path`)
    std::optional<Instant> drain_deadline;
    std::optional<Http1Outcome> outcome;
    // The wait for the tunnels once the engine has ended, which a shutdown's
    // wake ends early; none outside it.
    concurrency::DeadlineScope* tunnels_wait = nullptr;

    Driver(std::shared_ptr<const ConnectionShared> s, std::shared_ptr<ShutdownNotice> n)
        : shared(std::move(s)), notice(std::move(n)) {}
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const ConnectionSettings& settings() const { return *shared->settings; }
    ConnectionActivity& activity() const { return *shared->activity; }
    std::uint64_t cid() const { return shared->connection_id; }
    const events::EventEmitter& emitter() const { return shared->emitter(); }

    void cancel_requests(http::CancellationReason reason) const {
        shared->registry.cancel_all(reason, cid(), emitter());
    }

    // From any thread: the timer is cancelled on the strand, and whoever
    // waits on it looks again. The waker's reference goes along, so the
    // driver is let go of there too, never on the waking thread.
    void wake_owned(std::shared_ptr<ConnectionWake>&& self) override {
        asio::post(timer->get_executor(), [self = std::move(self)] { self->wake_here(); });
    }
    // A shutdown cancels the requests at once: a forced one aborts the
    // connection right after, and what the abort breaks (a body's stream)
    // must read as the shutdown's doing, not as a failure of the peer.
    void wake_here() override {
        if (!path && !finished && shutdown_triggered()) cancel_requests(http::CancellationReason::ServerShutdown);
        timer->cancel();
        if (tunnels_wait && shutdown_triggered()) tunnels_wait->expire_now();
    }

    // Sleeps until `at` (absent: until woken), then calls woken(); a wait
    // armed again before it ends counts no more.
    // When the wait cannot be armed (memory ran out), the limits can no
    // longer be watched: the connection is dropped rather than held open for
    // ever by a peer that sends nothing.
    void arm(std::optional<Instant> at) {
        try {
            timer->expires_at(at.value_or(Instant::max()));
            // On the heap at its own size: the wait lasts as long as the
            // connection idles, and a block from the thread's cache of freed
            // ones (a request's read buffer, its parser) would be far larger.
            // std::allocator would not do: Asio takes it to mean its cache.
            timer->async_wait(asio::bind_allocator(HeapAllocator<void>(), [weak = weak_from_this(), n = ++armed](boost::system::error_code) {
                if (auto self = weak.lock(); self && n == self->armed) self->woken();
            }));
        } catch (const std::bad_alloc&) {
            if (connection) connection->abort();
        }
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

        if (shutdown_triggered()) return EndPath::Shutdown;
        return std::nullopt;
    }

    // Looks at the limits: ends the connection when one is due, otherwise
    // sleeps until one could be.
    void watch() {
        std::optional<Instant> next;
        if (const auto now_due = due(next)) return decide(*now_due);
        arm(next);
    }

    void woken() {
        if (finished) return;
        if (!path) {
            if (shutdown_triggered()) return decide(EndPath::Shutdown);
            return watch();
        }
        // Draining: the engine has until the budget's end to finish.
        if (!drain_deadline || Clock::now() < *drain_deadline) return arm(drain_deadline);
        emitter().emit(conn_event(Severity::Debug, EventKind::ClientDisconnect,
                                  "post-shutdown drain budget expired; closing connection", cid()));
        if (*path == EndPath::Shutdown) cut_short_by_shutdown();
        connection->abort();
    }

    // What the connection was doing when the shutdown's drain budget ran
    // out (a response, a tunnel) ends unfinished: the server counts it.
    void cut_short_by_shutdown() const {
        if (notice) notice->mark_cut_short();
    }

    // The tunnels given the drain budget after a shutdown; any it aborts
    // cut the connection short.
    asio::awaitable<void> drain_tunnels() {
        // Named before the await: temporaries inside a co_await expression
        // are not safe with this compiler.
        asio::awaitable<bool> waiting =
            activity().wait_for_tunnels(checked_deadline(Clock::now(), drain_budget(settings())));
        const bool ended = co_await std::move(waiting);
        if (!ended) cut_short_by_shutdown();
    }

    // An end the watch found: reported, its requests cancelled, and the
    // engine asked to finish within the drain budget.
    void decide(EndPath end) {
        path = end;
        announce(end);
        if (!connection->upgraded()) connection->graceful_shutdown();
        drain_deadline = checked_deadline(Clock::now(), drain_budget(settings()));
        arm(drain_deadline);
    }

    // What an end reports, and the requests it cancels, before the drain.
    void announce(EndPath end) const {
        switch (end) {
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
                break;
        }
    }

    asio::awaitable<void> stop_tunnels_now() { co_await activity().wait_for_tunnels(Clock::now()); }

    // The tunnels are waited for until the total deadline or a shutdown: one
    // task, which a shutdown's wake cancels (wake_here), not a race of two
    // spawned branches, whose start could not fail soundly.
    asio::awaitable<void> after_finish(std::optional<http::CancellationReason> reason) {
        if (reason) cancel_requests(*reason);
        if (activity().tunnel_task_count() == 0) co_return;
        if (!shutdown_triggered()) {
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            concurrency::DeadlineScope scope(timer->get_executor(), Instant::max(), state.slot());
            tunnels_wait = &scope;
            struct Leave {
                Driver& d;
                ~Leave() { d.tunnels_wait = nullptr; }
            } leave{*this};
            // Named before the await: temporaries inside a co_await expression
            // are not safe with this compiler.
            asio::awaitable<std::optional<bool>> waiting =
                concurrency::run_until(activity().wait_for_tunnels(total_deadline), scope);
            const std::optional<bool> ended = co_await std::move(waiting);
            if (ended) {
                if (!*ended) cancel_requests(http::CancellationReason::ConnectionTimeout);
                co_return;
            }
        }
        cancel_requests(http::CancellationReason::ServerShutdown);
        co_await drain_tunnels();
    }

    // The watch's start, in a frame of its own that ends before the run
    // first waits: the executor asked for here would otherwise keep its room
    // in the run's frame.
    static asio::awaitable<void> begin(const std::shared_ptr<Driver>& self) {
        self->timer.emplace(co_await asio::this_coro::executor);
        if (self->notice) self->notice->on_trigger(self->timer->get_executor(), self);
        self->activity().on_close_request(self);
        self->watch();
    }

    // Serves the connection to its end. This is the frame an idle connection
    // keeps besides the engine's.
    static asio::awaitable<void> run(std::shared_ptr<Driver> self) {
        co_await begin(self);
        try {
            // The engine's frame lives as long as the connection. Named
            // before the await: temporaries inside a co_await expression are
            // not safe with this compiler.
            asio::awaitable<void> engine =
                asio_internals::with_heap_blocks([&] { return self->connection->run(self->outcome); });
            co_await std::move(engine);
        } catch (const boost::system::system_error& se) {
            self->outcome.emplace(Err{Http1Error::io(se.code())});
        } catch (...) {
            self->outcome.emplace(Err{Http1Error::io(asio::error::connection_aborted)});
        }
        self->finished = true;
        self->timer->cancel();
        // A connection task that is itself cancelled ends here, unreported.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        co_await self->end();
    }

    // The end of the connection once the engine has ended: reported, its
    // tunnels waited for. A frame of its own, so the idle frame keeps none
    // of this.
    asio::awaitable<void> end() {
        if (!path) {
            co_await after_finish(connection_closed_event(*outcome, cid(), emitter()));
            co_return;
        }
        switch (*path) {
            case EndPath::Shutdown:
                co_await drain_tunnels();
                break;
            case EndPath::CloseRequest:
                cancel_requests(http::CancellationReason::ConnectionTimeout);
                co_await stop_tunnels_now();
                break;
            case EndPath::TotalTimeout:
            case EndPath::IdleTimeout:
            case EndPath::WriteStall:
                co_await stop_tunnels_now();
                break;
        }
    }
};

// The response policy of a server's connections, made once per runtime
// thread and settings and shared by the connections made there: a copy per
// connection (its stripped names copied too) was a sixth of the record an
// idle connection keeps.
std::shared_ptr<const ResponsePolicy> shared_write_policy(const std::shared_ptr<const ConnectionSettings>& settings) {
    struct Last {
        std::weak_ptr<const ConnectionSettings> settings;
        std::shared_ptr<const ResponsePolicy> policy;
    };
    Last* last = ThreadOwned<Last>::get();
    if (last && last->policy && last->settings.lock() == settings) return last->policy;
    const ResponsePolicyConfig& config = settings->response_policy;
    auto policy = std::make_shared<const ResponsePolicy>(
        ResponsePolicy{.stripped_headers = config.stripped_response_headers,
                       .server_identification = config.server_identification,
                       .system_date = config.date_policy == DatePolicy::System,
                       .clock = {}});
    if (last) {
        last->settings = settings;
        last->policy = policy;
    }
    return policy;
}

// The connection's record, made in its own block: nothing of it is built
// aside and moved in (its meta alone is a few hundred bytes).
std::shared_ptr<const ConnectionShared> make_shared_state(const std::shared_ptr<const ConnectionSettings>& settings,
                                                          http::ConnectionMeta&& meta,
                                                          std::shared_ptr<http::Service>&& service,
                                                          BodyPolicy body_policy,
                                                          const std::shared_ptr<const ServiceLimits>& limits,
                                                          std::uint64_t connection_id) {
    ConversionOptions conversion;
    conversion.chunk_size = static_cast<std::size_t>(std::max<std::uint64_t>(settings->stream_chunk_size, 1));
    conversion.emitter = &limits->emitter;
    conversion.connection_id = connection_id;
    if (limits->file_reads) conversion.spawner = &limits->file_reads;
    return std::make_shared<const ConnectionShared>(
        settings, std::move(meta), std::move(service), body_policy, limits,
        ConnectionActivity::create(), connection_id,
        shared_write_policy(settings), conversion);
}

}  // namespace

asio::awaitable<void> finished_at_once() { co_return; }

asio::awaitable<void> serve_io(std::unique_ptr<Http1Io> io, http::ConnectionMeta&& meta,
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

    std::shared_ptr<const ConnectionShared> shared =
        make_shared_state(settings, std::move(meta), std::move(service), body_policy, limits, connection_id);
    // Made only for a sink that writes it (see connection_closed_event).
    if (shared->emitter().enabled(Severity::Debug))
        shared->emitter().emit(conn_event(Severity::Debug, EventKind::ProtocolNegotiated,
                                        "application protocol selected", connection_id)
                                 .with_field("protocol", std::string("http/1.1")));

    auto tracked = std::make_unique<TrackedIo>(std::move(io), shared->activity);
    auto driver = std::make_shared<Driver>(shared, std::move(notice));
    driver->connection.emplace(std::move(tracked), http1_builder_from_settings(*settings),
                               std::make_shared<ConnectionService>(shared));
    if (!settings->connection_total_timeout.is_zero())
        driver->total_deadline = checked_deadline(shared->activity->started(), settings->connection_total_timeout);
    // The driver's frame lives as long as the connection.
    return asio_internals::with_heap_blocks([&] { return Driver::run(std::move(driver)); });
}

}  // namespace driver
}  // namespace tarnwick::connection
