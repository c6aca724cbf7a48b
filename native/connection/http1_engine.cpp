// The exchange loop of an HTTP/1 connection: head, request, service,
// response, in turn, until the connection ends; and the connection's close.
// The jobs it runs live beside it (see http1_engine_impl.hpp).
#include <atomic>
#include <new>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.hpp"
#include "base/asio_internals.hpp"
#include "base/io_error.hpp"
#include "concurrency/join_handle.hpp"
#include "connection/http1_engine_impl.hpp"

namespace tarnwick::connection {

bool Http1Error::is_timeout() const noexcept {
    if (kind == Kind::HeaderTimeout) return true;
    return kind == Kind::Io && (code == asio::error::timed_out || code == boost::system::errc::timed_out);
}

std::string Http1Error::display() const {
    switch (kind) {
        case Kind::Parse: return text;
        case Kind::HeaderTimeout: return "read header from client timeout";
        case Kind::Io:
            if (code.category() == boost::system::system_category() ||
                code.category() == boost::system::generic_category())
                return os_error_text(code.value());
            return code.message();
        case Kind::Incomplete: return "connection closed before message completed";
        case Kind::Body: return "invalid request body: " + text;
        case Kind::ResponseBody: return "error writing a body to connection: " + text;
    }
    return text;
}

std::vector<SharedBytes> Http1Request::values(std::string_view name) const {
    std::vector<SharedBytes> out;
    for (const auto& f : fields)
        if (ascii::equals_ignore_case(f.name, name)) out.push_back(f.value);
    return out;
}

namespace {

// Resumes the caller once the handlers queued before it have run. On a
// context's own executor the resumption is queued on the context directly:
// a post through the type-erased executor costs a work dispatcher and three
// executor conversions more, for the same order.
auto end_of_turn(const asio::any_io_executor* ex) {
    return asio::async_initiate<const asio::deferred_t, void()>(
        [](auto handler, const asio::any_io_executor* ex) {
            if (const auto* io = ex->target<asio::io_context::executor_type>()) {
                io->post(std::move(handler), std::allocator<void>());
            } else {
                asio::post(*ex, std::move(handler));
            }
        },
        asio::deferred, ex);
}

}  // namespace

Http1Response Http1Service::stream_refused(const Http1Response& answer) {
    Http1Response refused;
    refused.status = 503;
    refused.headers.push("content-length", SharedBytes::copy("0"));
    refused.close = answer.close;
    return refused;
}

// Wakes the serving loop from any thread, first raising interim_queued for
// an interim sender's wake. It crosses through the connection's reach (made
// on the executor, which is set before any waker is made), so a wake after
// the connection or its context has ended does nothing; the connection is
// held weakly and locked, and let go of, on its executor only. Wakes run
// where nothing may throw or be lost (a body reader's release, in its
// destructor, on a thread with no memory left): the connection has at most
// one wake in flight, and its post is made in room the route keeps. A wake
// made while one is in flight is taken up by it: its flag is raised first,
// and the loop looks again after the later change.
struct Http1Connection::Impl::WakeRoute final : http::InterimWake {
    WakeRoute(asio::any_io_executor ex, std::weak_ptr<Impl> c) : reach(std::move(ex)), conn(std::move(c)) {}
    concurrency::Reach reach;
    const std::weak_ptr<Impl> conn;
    std::atomic<bool> pending{false};
    std::atomic<bool> interim{false};
    // The operation of a post on a context's own executor (104 bytes with
    // Boost 1.81), or the first of a post on a strand (120).
    concurrency::ReusedPostRoom<128> room;

    static void wake(const std::shared_ptr<WakeRoute>& route, bool raise_interim) {
        WakeRoute& r = *route;
        // Raised before the look at `pending`: a wake in flight that lowers
        // it afterwards sees the flag.
        if (raise_interim) r.interim.store(true, std::memory_order_release);
        if (r.pending.exchange(true, std::memory_order_acq_rel)) return;
        try {
            (void)r.reach.post(concurrency::in_room(r.room, route, [&r] {
                // Lowered before the loop looks: a wake after this posts again.
                r.pending.exchange(false, std::memory_order_acq_rel);
                const bool raise = r.interim.exchange(false, std::memory_order_acq_rel);
                auto self = r.conn.lock();
                if (!self) return;
                if (raise) self->interim_queued = true;
                self->event->notify();
            }));
        } catch (const std::bad_alloc&) {
            // Past the room (an executor of another kind): this wake is lost;
            // the connection's watch ends it at its next time-out.
            r.pending.store(false, std::memory_order_release);
        }
    }
    // Every request's interim sender wakes the loop through the route.
    void interim_queued(const std::shared_ptr<http::InterimWake>& self) override {
        wake(std::static_pointer_cast<WakeRoute>(self), true);
    }
};

const std::shared_ptr<Http1Connection::Impl::WakeRoute>& Http1Connection::Impl::wake_route() {
    if (!wakes) wakes = std::make_shared<WakeRoute>(*exec, weak_from_this());
    return wakes;
}

http::Waker Http1Connection::Impl::make_waker() {
    return [route = wake_route()] { WakeRoute::wake(route, false); };
}

void Http1Connection::Impl::disarm_wakes() noexcept {
    if (wakes) wakes->reach.disarm();
}

// A service that answers at once gets no task; a failure of it ends the
// request as a failed task's does.
std::optional<Http1Response> Http1Connection::Impl::answer_now(Http1Request& req) {
    try {
        return service->answer_now(req, *exec);
    } catch (...) {
        service_call.failure = std::current_exception();
        service_call.done = true;
        return std::nullopt;
    }
}

// What a request's service starts from, on either path. Suppressed
// (HTTP/1.0) interim responses never wake the loop.
void Http1Connection::Impl::start_service() {
    interim_queued = false;
    drop_interim();
    service_call.failure = nullptr;
    service_call.done = false;
}

asio::awaitable<void> Http1Connection::Impl::exchange(std::optional<Http1Outcome>& end) {
    Exchange ex;
    Http1Request req = take_request(ex);
    open_body(req);
    offer_upgrade(req);
    start_service();
    pump_body();

    // ---- the service
    response.reset();
    // The response, made in place: an at-once answer is not moved again.
    std::optional<Http1Response> answered = answer_now(req);
    if (answered) {
        service_call.done = true;
    } else if (!service_call.done) {
        // A service that runs as a task may queue interim responses while it
        // runs: its request gets the sender. An answer made at once is final
        // at once, so no sender is made for it.
        req.interim = open_interim(req.version, wake_route());
        // The spawn's start is dispatched through blocks that must not fail
        // to be allocated (see concurrency::detail::start_controlled).
        if (!asio_internals::stock_dispatch_blocks(concurrency::detail::kSpawnStartBlock)) throw std::bad_alloc();
        // The task's completion holds the connection, and with it the
        // signal its cancellation slot is bound to, until the task is done.
        asio::co_spawn(*exec, service->call(std::move(req)),
                       asio::bind_cancellation_slot(
                           service_call.cancel.slot(),
                           [self = shared_from_this()](std::exception_ptr e, Http1Response r) {
                               self->service_call.done = true;
                               if (e) {
                                   self->service_call.failure = e;
                               } else {
                                   self->response.emplace(std::move(r));
                               }
                               self->event->notify();
                           }));
    }
    bool continue_asked = false;
    while (!service_call.done) {
        const bool continue_wanted = channel() && !continue_asked && channel()->wants_continue();
        if (continue_wanted || interim_queued) {
            continue_asked = continue_asked || continue_wanted;
            interim_queued = false;
            if (auto err = co_await write_interim(continue_wanted, take_interim())) {
                end.emplace(Err{std::move(*err)});
                co_return;
            }
            continue;
        }
        if (auto err = co_await idle_turn()) {
            end.emplace(Err{std::move(*err)});
            co_return;
        }
    }
    // Answered: nothing is left to cancel, and a connection that goes idle
    // keeps no room for the handler that was bound to the signal.
    service_call.cancel.slot().clear();
    if (!answered) {
        if (response) {
            answered.emplace(std::move(*response));
            response.reset();
        } else {
            answered.emplace(failed_response());
        }
    }
    Http1Response& resp = *answered;

    // ---- the response
    const bool switching = switches(resp, ex);
    // A reader that has neither taken the body's end nor let go of
    // the body by now goes on reading it after the response.
    const bool body_deferred = channel() && !channel()->reader_settled();
    asio::awaitable<Written> rest;
    std::optional<Written> written = write_response_now(resp, ex, switching, rest);
    if (!written) written.emplace(co_await std::move(rest));
    if (!*written) {
        end.emplace(Err{std::move(*written).error()});
        co_return;
    }

    if (switching) {
        co_await hand_over_tunnel();
        run_phase = RunPhase::HandedOver;
        end.emplace();
        co_return;
    }
    decline_upgrade();

    // The body's reader may still be reading after the response: the
    // next request waits until it has taken the body's end. A deferred
    // body that its reader let go of first (dropped or failed) ends the
    // connection; a response that closes it does not wait for the body.
    while (!(*written)->close && channel() && !channel()->reader_settled() && !shutdown) {
        if (auto err = co_await idle_turn()) {
            end.emplace(Err{std::move(*err)});
            co_return;
        }
    }
    settle_exchange((*written)->close, body_deferred, ex, end);
}

Http1Response Http1Connection::Impl::failed_response() {
    Http1Response failed;
    failed.status = 500;
    failed.headers.push("content-length", SharedBytes::copy("0"));
    failed.close = true;
    return failed;
}

bool Http1Connection::Impl::switches(Http1Response& resp, const Exchange& ex) const {
    const bool switch_status = ex.connect_request ? (resp.status >= 200 && resp.status < 300) : resp.status == 101;
    const bool switching = switch_status && upgrade_offered();
    if (switch_status && !switching) resp.close = true;  // the peer would speak another protocol
    return switching;
}

void Http1Connection::Impl::settle_exchange(bool close, bool body_deferred, const Exchange& ex,
                                            std::optional<Http1Outcome>& end) {
    const bool body_complete =
        parser().message_done() && !(body_deferred && channel() && !channel()->is_end_taken());
    close_body_channel();  // as when the exchange is dropped
    if (body_error()) {
        end.emplace(Err{take_body_error()});
    } else if (close || !body_complete || shutdown || !ex.keep_alive) {
        end.emplace();
    }
}

namespace {
// A field list with room for more fields than most heads have is not kept for the next head.
// Keeping one list took a 1 KiB GET from 4 to 3 allocations per request (callgrind); the
// limit itself was not measured.
constexpr std::size_t kSpareFieldsLimit = 64;
}  // namespace

bool Http1Connection::Impl::answers_immediately() const {
    return parser().framing() == BodyFraming::None && !(settings.upgrades && parser().asks_upgrade()) &&
           service->answers_at_once();
}

void Http1Connection::Impl::answer_immediately() {
    // As exchange begins, less what a head without a body or an upgrade
    // has no use for (a body channel, an upgrade handle, an interim sender).
    Http1Request req = take_request(immediate);
    open_body(req);
    start_service();
    response = answer_now(req);
    service_call.done = true;
    // The pipeline hands the request's field list back once answered (a
    // list of unusual size is let go of).
    if (req.fields.capacity() <= kSpareFieldsLimit) keep_fields(std::move(req.fields));
}

bool Http1Connection::Impl::answer_may_wait() {
    return !response || !response->body || response->body->take_whole() || response->body->lend_stream();
}

void Http1Connection::Impl::take_answer_stream_back() {
    if (!response || !response->body || response->body->take_stream_back()) return;
    // The new answer is made before the old one goes: the write it counts
    // never looks ended in between.
    Http1Response refused = service->stream_refused(*response);
    response.emplace(std::move(refused));
}

asio::awaitable<void> Http1Connection::Impl::finish_immediate(std::optional<Http1Outcome>& end) {
    if (!response) response.emplace(failed_response());
    Http1Response& resp = *response;
    const bool switching = switches(resp, immediate);  // never: no upgrade was offered
    asio::awaitable<Written> rest;
    std::optional<Written> written = write_response_now(resp, immediate, switching, rest);
    if (!written) return finish_immediate_write(std::move(rest), end);
    end_immediate(*written, end);
    return {};
}

asio::awaitable<void> Http1Connection::Impl::finish_immediate_write(asio::awaitable<Written> rest,
                                                                std::optional<Http1Outcome>& end) {
    // The answer goes when this frame does, as an exchange's frame takes its
    // answer along when the connection is dropped during the write.
    struct DropAnswer {
        Impl& self;
        ~DropAnswer() { self.response.reset(); }
    } drop{*this};
    Written written = co_await std::move(rest);
    end_immediate(written, end);
}

void Http1Connection::Impl::end_immediate(Written& written, std::optional<Http1Outcome>& end) {
    if (!written) {
        end.emplace(Err{std::move(written).error()});
    } else {
        decline_upgrade();
        settle_exchange(written->close, false, immediate, end);
    }
    response.reset();
}

// Called by the teardown, in the connection's destructor: a cancellation that
// cannot reach the service's task (its dispatch to the task's executor needs
// memory that is out) leaves the task to end by itself, by its handler
// time-out at the latest.
void Http1Connection::Impl::cancel_service() {
    if (service_call.done) return;
    try {
        service_call.cancel.emit(asio::cancellation_type::terminal);
    } catch (const std::bad_alloc&) {
    }
}

void Http1Connection::Impl::release_exchange() {
    close_body_channel();
    drop_upgrade();
}

void Http1Connection::Impl::teardown(bool cancelled) {
    end_head();
    cancel_service();
    release_exchange();
    if (cancelled) {
        stop_reading();
        if (io && !handed_over()) io->close();
    }
    if (event) pump_reads();
}

// How long a close reads on for the peer to take the response (or waits for
// TLS's close_notify to go out): longer keeps a closing connection's
// descriptor, shorter risks a reset over a slow peer's unread bytes. Not
// measured.
constexpr std::chrono::milliseconds kCloseLinger{500};

// The close after a normal end. TLS sends its close_notify once reading
// has stopped. A plain transport sends FIN and, when unread bytes are
// left, reads on briefly so the peer can take the response before the
// descriptor closes (closing over unread bytes would reset it).
asio::awaitable<void> Http1Connection::Impl::close_transport() {
    if (!io || handed_over()) co_return;
    const auto budget = kCloseLinger;
    if (io->sends_close_message()) {
        stop_reading();
        io->cancel();
        pump_reads();
        while (!reader_done()) co_await event->wait(std::nullopt);
        co_await io->close_gracefully(budget);
    } else {
        io->shutdown_send();
        const auto deadline = Clock::now() + budget;
        const bool left = unread() > 0;
        while (left && !reader_done() && Clock::now() < deadline) {
            consume(unread());  // whatever arrives now is discarded
            co_await event->wait(deadline);
        }
    }
    stop_reading();
    io->close();
    pump_reads();
}

Http1Connection::Http1Connection(std::unique_ptr<Http1Io> io, Http1Settings settings,
                                 std::shared_ptr<Http1Service> service)
    : impl_(std::make_shared<Impl>(std::move(io), std::move(settings), std::move(service))) {}

Http1Connection::~Http1Connection() {
    if (impl_ && impl_->started()) impl_->teardown(true);
}

bool Http1Connection::upgraded() const noexcept { return impl_->handed_over(); }

// Drops the connection where it stands, as a cancellation of its run would:
// the service is cancelled, the transport closed (what waits on it fails at
// once) and every later wait of the run fails.
void Http1Connection::Impl::abort() {
    if (aborted) return;
    aborted = true;
    cancel_service();
    stop_reading();
    if (io && !handed_over()) io->close();
    if (event) event->abort();
}

void Http1Connection::abort() { impl_->abort(); }

void Http1Connection::Impl::graceful_shutdown() {
    shutdown = true;
    if (event) event->notify();
}

void Http1Connection::graceful_shutdown() { impl_->graceful_shutdown(); }

asio::awaitable<Http1Outcome> Http1Connection::run() {
    std::optional<Http1Outcome> outcome;
    co_await Impl::run(impl_, outcome);
    co_return std::move(*outcome);
}

asio::awaitable<void> Http1Connection::run(std::optional<Http1Outcome>& outcome) {
    return Impl::run(impl_, outcome);
}

// The run's first steps, in a frame of their own that ends before the run
// first waits: the executor asked for here would otherwise keep its room in
// the run's frame, which an idle connection keeps.
asio::awaitable<void> Http1Connection::Impl::begin_run(Impl* self) {
    self->run_phase = RunPhase::Started;
    self->exec = co_await asio::this_coro::executor;
    self->event.emplace(*self->exec);
    if (self->aborted) self->event->abort();
    self->wake = self->make_waker();
    self->start_reading();
}

asio::awaitable<void> Http1Connection::Impl::run(std::shared_ptr<Impl> self, std::optional<Http1Outcome>& outcome) {
    co_await begin_run(self.get());

    bool cancelled = false;
    try {
        const auto start = Clock::now();
        for (bool first = true; !outcome; first = false) {
            HeadRead h = self->begin_head(first, start);
            HeadStep step;
            while ((step = self->head_step(h, outcome)) == HeadStep::Wait) {
                if (self->event->take_pending()) continue;
                auto [ec] = co_await self->event->wait_op(h.deadline);
                self->event->woke((co_await asio::this_coro::cancellation_state).cancelled(), ec);
            }
            if (step == HeadStep::Refuse) {
                co_await self->refuse_head(outcome);
            } else if (step == HeadStep::Done) {
                if (!self->answers_immediately()) {
                    co_await self->exchange(outcome);
                } else {
                    // Made in the turn that read it, and sent at the end of
                    // the turn, with the turn's other answers: a peer waiting
                    // on several connections is then woken once, not per
                    // answer (on loopback the sender pays for each wake-up).
                    // What it waits with it holds for no one: a small file is
                    // read whole first, a larger one lends its file stream
                    // back and takes one again as it is sent (when none is
                    // free then, it is refused as it would have been when
                    // made). A body that can do neither goes out at once.
                    self->answer_immediately();
                    if (self->answer_may_wait()) {
                        co_await end_of_turn(&*self->exec);
                        self->take_answer_stream_back();
                    }
                    asio::awaitable<void> rest = self->finish_immediate(outcome);
                    if (rest.valid()) co_await std::move(rest);
                }
                if (!outcome) self->service->exchange_ended();
            }
        }
    } catch (const boost::system::system_error&) {
        cancelled = true;
    } catch (const std::bad_alloc&) {
        // Memory ran out part-way through an exchange, which cannot go on:
        // the connection ends as a cancelled one does, its transport closed
        // and its upgrade refused, not left open with nothing to serve it.
        cancelled = true;
    }
    // An answer made at once goes with its dropped exchange, as the frame of
    // an exchange takes its answer along.
    if (cancelled) self->response.reset();
    // An aborted run whose last step failed without waiting ends the same.
    cancelled = cancelled || self->aborted;
    self->teardown(cancelled);
    if (cancelled) {
        outcome.emplace(Err{Http1Error::io(asio::error::operation_aborted)});
        co_return;
    }
    try {
        co_await self->close_transport();
    } catch (const boost::system::system_error&) {
        if (self->io) self->io->close();
    }
}

}  // namespace tarnwick::connection
