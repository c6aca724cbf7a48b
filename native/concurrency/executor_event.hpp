// ExecutorEvent: a wake-up on one executor that is never lost: a notify before
// the wait makes the wait return at once. One waiter at a time, and every
// call is made on that executor. Once aborted, every wait fails as a
// cancelled one does.
//
// A wait without a deadline parks its handler in the event itself: no timer
// is scheduled for it and none is cancelled by the notify, which is most of
// what a wake-up costs. The parked handler is registered with the context
// (ParkedWaiters), so a context that shuts down drops it, and with it the
// frames it owns, as it drops a pending timer's; it keeps the context's work
// count up as a timer's wait does. The event is registered once, for its
// life, so that a wait takes no lock. A wait with a deadline uses a timer,
// made for it and let go of once it ends: an idle owner keeps none.
//
// A notify posts the waiter's resumption, as a timer's cancel does. Inside a
// Hold (a callback on the executor that has nothing more to do once the hold
// ends), the waiter resumes when the hold is released, inline: no post, and
// the waiter runs before the handlers queued meanwhile. The parked handler is
// one of the scheduler's own operations, an Asio internal
// (base/asio_internals.hpp).
//
// Where a waiter may be resumed: a resumed coroutine runs on to its next
// wait, whose start may throw (memory out), and that exception leaves through
// whatever resumed it. So a waiter is resumed only by the scheduler or by a
// call that lets exceptions pass (Hold::release, made by the callback the
// scheduler runs), never in a destructor or a noexcept function: a hold
// that ends unreleased (its scope left by an exception) posts the resumption.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_internals.hpp"
#include "concurrency/start_guard.hpp"
#include "concurrency/waiter.hpp"

namespace tarnwick::concurrency {

class ExecutorEvent : private detail::ParkedLink {
public:
    using Clock = std::chrono::steady_clock;

    // `ex` must outlive the event.
    explicit ExecutorEvent(const asio::any_io_executor& ex);
    ~ExecutorEvent();  // a parked wait is dropped: its handler is destroyed unrun
    ExecutorEvent(const ExecutorEvent&) = delete;
    ExecutorEvent& operator=(const ExecutorEvent&) = delete;

    void notify();
    void abort();
    // True when a notify is pending (taken): no wait is needed.
    bool take_pending() {
        check_aborted();
        return std::exchange(pending_, false);
    }
    // The wait itself, after take_pending() said one is needed; `woke`
    // follows it, with the wait's error. Start-guarded: a wait that memory
    // is too short to start ends at once with no_memory, and `woke` throws
    // std::bad_alloc for it.
    auto wait_op(std::optional<Clock::time_point> deadline) {
        const auto token = start_guarded(asio::as_tuple(asio::deferred));
        return asio::async_initiate<decltype(token), void(error_code)>(
            [this](auto handler, std::optional<Clock::time_point> deadline) { start(std::move(handler), deadline); },
            token, deadline);
    }
    void woke(asio::cancellation_type cancelled, error_code ec);
    asio::awaitable<void> wait(std::optional<Clock::time_point> deadline) {
        if (take_pending()) co_return;
        auto [ec] = co_await wait_op(deadline);
        woke((co_await asio::this_coro::cancellation_state).cancelled(), ec);
    }

    // While one lives, a notify that wakes a parked waiter leaves its
    // resumption to the release of the (outermost) hold, which runs it
    // inline; what the waiter throws as it goes on leaves through release().
    class Hold {
    public:
        explicit Hold(ExecutorEvent& e) noexcept : event_(&e) { ++e.holds_; }
        void release() {
            ExecutorEvent& e = *std::exchange(event_, nullptr);
            if (--e.holds_ == 0 && e.woken_) e.resume_held();
        }
        // Unreleased: the resumption is posted, never run here.
        ~Hold() {
            if (event_ && --event_->holds_ == 0 && event_->woken_) event_->post_held();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ExecutorEvent* event_;
    };

private:
    // A parked handler, run as one of the scheduler's operations (or
    // inline, or posted on a strand); destroyed unrun, it drops the handler.
    struct Parked : asio_internals::SchedulerOperation {
        explicit Parked(func_type f) : asio_internals::SchedulerOperation(f) {}
        asio::cancellation_slot slot;
    };
    template <class Handler>
    struct ParkedFor final : Parked {
        ParkedFor(Handler&& h, bool in_room)
            : Parked(&ParkedFor::do_complete), handler(std::move(h)), in_room(in_room) {}
        Handler handler;
        bool in_room;  // made in the event's room, not on the heap
        static void do_complete(void* owner, asio_internals::SchedulerOperation* base, const error_code&,
                                std::size_t) {
            auto* self = static_cast<ParkedFor*>(base);
            // A resumed waiter clears its slot itself; one dropped does not.
            if (!owner) self->slot.clear();
            // Taken out first: the handler may own the event that holds the operation.
            Handler h(std::move(self->handler));
            if (self->in_room) {
                self->~ParkedFor();
            } else {
                delete self;
            }
            if (owner) std::move(h)(error_code());
        }
    };
    struct CancelParked {
        ExecutorEvent* event;
        void operator()(asio::cancellation_type type) const {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) != asio::cancellation_type::none)
                event->wake_parked(false);
        }
    };

    template <class Handler>
    void start(Handler&& handler, std::optional<Clock::time_point> deadline) {
        if (deadline || !scheduler_) {
            if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex_);
            timer_->expires_at(deadline.value_or(Clock::time_point::max()));
            timer_->async_wait(std::forward<Handler>(handler));
            return;
        }
        using Op = ParkedFor<std::decay_t<Handler>>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        Op* op = nullptr;
        if constexpr (sizeof(Op) <= sizeof(parked_room_) && alignof(Op) <= alignof(std::max_align_t)) {
            op = new (parked_room_) Op(std::forward<Handler>(handler), true);
        } else {
            op = new Op(std::forward<Handler>(handler), false);
        }
        // A park that fails (its cancellation hook could not be allocated)
        // drops the wait as the failure unwinds, for the start guard to end.
        struct Unparked {
            Op* op;
            ~Unparked() {
                if (op) op->destroy();
            }
        } unparked{op};
        park(*op, slot);
        unparked.op = nullptr;
    }
    void park(Parked& op, asio::cancellation_slot slot);
    static asio_internals::SchedulerOperation* take_parked(detail::ParkedLink* link);
    // Takes the parked waiter out and resumes it: inline, or posted.
    void wake_parked(bool inline_now);
    void resume_held();
    void post_held() noexcept;
    void check_aborted() const;

    const asio::any_io_executor& ex_;
    asio_internals::Scheduler* scheduler_ = nullptr;  // none: every wait uses the timer
    bool direct_ = false;                           // ex_ is the scheduler's own context's executor
    detail::ParkedWaiters* waiters_ = nullptr;
    Parked* parked_ = nullptr;
    // Room for the parked handler in the event itself: a wait allocates
    // nothing, and an idle owner keeps no block of its own for it (a block
    // from the thread's cache of freed ones may be far larger than it).
    // Measured (1,000 idle keep-alive connections, static): 5.58-5.67 KiB
    // each with the handler in a cached block, 5.31-5.33 KiB with it here.
    // Sized for the engine's wait for its next head, a start-guarded
    // coroutine wait (80 bytes with Boost 1.81): with 64 it no longer fit,
    // and each idle connection's wait took a block of the cache again.
    static constexpr std::size_t kParkedRoom = 96;
    alignas(std::max_align_t) unsigned char parked_room_[kParkedRoom];
    std::unique_ptr<asio::steady_timer> timer_;
    unsigned holds_ = 0;
    bool woken_ = false;  // a notify in a hold found a parked waiter
    bool pending_ = false;
    bool aborted_ = false;
};

}  // namespace tarnwick::concurrency
