#include "core/accept_wake.hpp"

#include <new>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_internals.hpp"
#include "concurrency/context_services.hpp"
#include "concurrency/start_guard.hpp"
#include "concurrency/waiter.hpp"

namespace tarnwick::core::accept {

namespace asio = boost::asio;

namespace {

// The loop's parked wait. Its handler owns the loop's frame, which owns the
// wake-up state that holds it: a cycle that a context shutting down with
// the loop parked breaks by dropping the handler.
struct ParkedLoop final : concurrency::detail::WaiterBase {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    void abandon() override { auto dropped = std::move(handler); }
};

}  // namespace

// Lives as long as the longest wait: callbacks that complete after the loop
// has gone only note into it.
struct AcceptWake::State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor e)
        : ex(std::move(e)),
          parked(std::make_shared<ParkedLoop>()),
          reserve(std::make_shared<concurrency::HandlerReserve>()),
          backoff_timer(ex),
          memory(new (std::nothrow) std::byte[kMemoryReserve]) {
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        asio::use_service<concurrency::detail::ParkedWaiters>(ctx).add(parked);
        // A turn goes straight to the scheduler only from the context's own
        // executor: a strand's turn must run on the strand.
        if (ex.target<asio::io_context::executor_type>() != nullptr)
            scheduler = concurrency::ContextServices::of(ctx).scheduler();
    }

    // A turn of the event loop queued on the scheduler itself, in the
    // state: queuing it needs nothing of the heap. Keeps the state alive
    // while queued; a context that shuts down drops it unrun.
    struct Turn final : asio_internals::SchedulerOperation {
        Turn() : asio_internals::SchedulerOperation(&Turn::do_complete) {}
        std::shared_ptr<State> keep;
        static void do_complete(void* owner, asio_internals::SchedulerOperation* base, const error_code&,
                                std::size_t) {
            const std::shared_ptr<State> st = std::move(static_cast<Turn*>(base)->keep);
            st->turn_queued = false;
            if (owner != nullptr) st->note(TurnTaken);
        }
    };

    asio::any_io_executor ex;
    unsigned fired = 0;
    unsigned wanted = ~0U;  // the sources the parked wait ends on
    unsigned armed = 0;  // sources whose wait is outstanding
    error_code tcp_error;
    error_code unix_error;
    std::shared_ptr<ParkedLoop> parked;
    asio::cancellation_slot waiter_slot;
    // Here, not in the loop's frame: a wait that a signal cancelled still
    // touches the signal's slot when it completes.
    asio::cancellation_signal shutdown_signal;
    asio::cancellation_signal tasks_signal;
    std::shared_ptr<concurrency::HandlerReserve> reserve;
    asio::steady_timer backoff_timer;
    asio_internals::Scheduler* scheduler = nullptr;  // none: a turn is posted
    Turn turn;
    bool turn_queued = false;
    std::unique_ptr<std::byte[]> memory;  // the loop's reserve

    void note(unsigned source) {
        fired |= source;
        if (!parked->handler || (fired & wanted) == 0U) return;
        // The callback runs on the loop's executor, so the loop resumes
        // right here.
        auto h = take_waiter();
        std::move(h)(error_code());
    }

    // A slot's handler may not clear the slot it runs from: a cancellation
    // only forgets it.
    asio::any_completion_handler<void(error_code)> take_waiter(bool from_slot = false) {
        if (!from_slot && waiter_slot.is_connected()) waiter_slot.clear();
        waiter_slot = {};
        return std::move(parked->handler);
    }

    // From a cancellation: the loop resumes on its executor, never inside
    // the emitter's call.
    void abort_waiter() {
        if (!parked->handler) return;
        asio::post(ex, [h = take_waiter(true)]() mutable { std::move(h)(asio::error::operation_aborted); });
    }

    // A new expiry ends a wait still armed (its end notes nothing).
    void arm_backoff(Duration d) {
        backoff_timer.expires_after(d.to_chrono_saturating());
        backoff_timer.async_wait(asio::bind_allocator(
            concurrency::ReserveAllocator<void>(reserve),
            asio::bind_executor(ex, [st = shared_from_this()](error_code ec) {
                if (!ec) st->note(BackoffOver);
            })));
    }

    // False when no turn could be had (a post that ran out of memory).
    bool queue_turn() noexcept {
        if (turn_queued) return true;
        if (scheduler != nullptr) {
            turn.keep = shared_from_this();
            turn_queued = true;
            scheduler->post_immediate_completion(&turn, false);
            return true;
        }
        try {
            asio::post(ex, [st = shared_from_this()] { st->note(TurnTaken); });
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
};

AcceptWake::AcceptWake(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

namespace {

// A cancelled wait posts its end, which can run out of memory: the wait is
// then ended without it (its handler, which only notes into the state, is
// dropped).
void cancel_quietly(asio::cancellation_signal& signal) noexcept {
    try {
        signal.emit(asio::cancellation_type::terminal);
    } catch (...) {
    }
}

}  // namespace

AcceptWake::~AcceptWake() {
    boost::system::error_code ignored;
    if (tcp_ != nullptr) tcp_->cancel(ignored);
    if (unix_ != nullptr) unix_->cancel(ignored);
    cancel_quietly(state_->shutdown_signal);
    cancel_quietly(state_->tasks_signal);
    state_->backoff_timer.cancel();
    // A loop that still waits here is being torn down with its context.
    if (state_->waiter_slot.is_connected()) state_->waiter_slot.clear();
    state_->waiter_slot = {};
}

void AcceptWake::arm_listener(asio::ip::tcp::acceptor& a) {
    tcp_ = &a;
    if ((state_->armed & TcpReadable) != 0U) return;
    a.async_wait(asio::socket_base::wait_read, asio::bind_executor(state_->ex, [st = state_](error_code ec) {
                     st->armed &= ~TcpReadable;
                     st->tcp_error = ec;
                     st->note(TcpReadable);
                 }));
    state_->armed |= TcpReadable;
}

void AcceptWake::arm_listener(asio::local::stream_protocol::acceptor& a) {
    unix_ = &a;
    if ((state_->armed & UnixReadable) != 0U) return;
    a.async_wait(asio::socket_base::wait_read, asio::bind_executor(state_->ex, [st = state_](error_code ec) {
                     st->armed &= ~UnixReadable;
                     st->unix_error = ec;
                     st->note(UnixReadable);
                 }));
    state_->armed |= UnixReadable;
}

void AcceptWake::arm_shutdown(const ShutdownReceiver& rx) {
    if ((state_->armed & Shutdown) != 0U) return;
    rx.async_wait(asio::bind_cancellation_slot(
        state_->shutdown_signal.slot(), asio::bind_executor(state_->ex, [st = state_](error_code ec) {
            st->armed &= ~Shutdown;
            if (!ec) st->note(Shutdown);
        })));
    state_->armed |= Shutdown;
}

void AcceptWake::arm_task_ended(concurrency::TaskSet& tasks) {
    if ((state_->armed & TaskEnded) != 0U) return;
    tasks.async_wait_ended(asio::bind_cancellation_slot(
        state_->tasks_signal.slot(), asio::bind_executor(state_->ex, [st = state_](error_code ec) {
            st->armed &= ~TaskEnded;
            if (!ec) st->note(TaskEnded);
        })));
    state_->armed |= TaskEnded;
}

unsigned AcceptWake::take(unsigned mask) noexcept {
    const unsigned taken = state_->fired & mask;
    state_->fired &= ~mask;
    return taken;
}

const std::shared_ptr<concurrency::HandlerReserve>& AcceptWake::reserve() const noexcept { return state_->reserve; }

asio::awaitable<void> AcceptWake::yield() {
    (void)take(TurnTaken);
    if (!state_->queue_turn()) co_return;
    while (take(TurnTaken) == 0U) {
        auto [ec] = co_await async_wait(concurrency::awaitable_tuple_guarded, TurnTaken);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
}

asio::awaitable<bool> AcceptWake::back_off(Duration d) {
    (void)take(BackoffOver);
    state_->arm_backoff(d);
    for (;;) {
        // The shutdown is left noted, for the loop to see too.
        if (fired(Shutdown)) {
            state_->backoff_timer.cancel();
            co_return true;
        }
        if (take(BackoffOver) != 0U) co_return false;
        auto [ec] = co_await async_wait(concurrency::awaitable_tuple_guarded, BackoffOver | Shutdown);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
}

void AcceptWake::let_go_of_reserve() noexcept { state_->memory.reset(); }

bool AcceptWake::take_reserve() noexcept {
    if (!state_->memory) state_->memory.reset(new (std::nothrow) std::byte[kMemoryReserve]);
    return state_->memory != nullptr;
}

bool AcceptWake::arm_backoff_in_place(Duration d) noexcept {
    (void)take(BackoffOver | TurnTaken);
    try {
        state_->arm_backoff(d);
        return true;
    } catch (const std::bad_alloc&) {
        return state_->queue_turn();
    }
}

AcceptWake::error_code AcceptWake::listener_error(Source listener) const noexcept {
    return listener == TcpReadable ? state_->tcp_error : state_->unix_error;
}

bool AcceptWake::fired(unsigned mask) const noexcept { return (state_->fired & mask) != 0U; }

void AcceptWake::park(asio::any_completion_handler<void(error_code)> handler, asio::cancellation_slot slot,
                      unsigned wanted) {
    state_->wanted = wanted;
    // swap, not a move assignment: this Asio's move assignment recurses.
    state_->parked->handler.swap(handler);
    if ((state_->fired & wanted) != 0U) {
        // Resumed at the next turn, as a post would resume it; where even a
        // turn cannot be had, in place.
        if (state_->queue_turn()) return;
        auto h = state_->take_waiter();
        std::move(h)(error_code());
        return;
    }
    if (!slot.is_connected()) return;
    try {
        slot.assign([weak = std::weak_ptr<State>(state_)](asio::cancellation_type) {
            if (auto st = weak.lock()) st->abort_waiter();
        });
        state_->waiter_slot = slot;
    } catch (const std::bad_alloc&) {
        // Parked, but deaf to a cancellation until its next wait: that comes
        // at once, through the event loop.
        try {
            state_->arm_backoff(Duration::from_nanos(0));
        } catch (const std::bad_alloc&) {
            // Then whichever source fires next wakes it.
        }
    }
}

}  // namespace tarnwick::core::accept
