// Parked asynchronous operations shared by the toolkit's primitives.
//
// A primitive keeps its shared state in a WaitSet (a mutex plus a FIFO of
// waiters). Each parked operation owns its completion handler and keeps its
// executor's work count up, so a runtime does not run dry while a coroutine
// waits on a primitive fed by another thread. Completions are always posted
// to the handler's own executor, never run inside the notifying call.
//
// Cancellation: the operation installs a handler in its cancellation slot
// that withdraws it under the primitive's mutex. The slot handler holds only
// weak references, so it is harmless once the operation has completed, and a
// foreign thread never touches the slot.
//
// Two-phase wake-ups (used where completing would take something out of the
// primitive, such as a channel item or a task outcome): the notifier marks the
// waiter woken and posts a resume to its executor; the resume takes the item
// only if the operation was not cancelled meanwhile. On a strand, an operation
// that loses a race against a timer therefore takes nothing.
#pragma once

#include "concurrency/errors.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::concurrency {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

class WaiterBase {
public:
    enum class Phase : std::uint8_t { waiting, woken, done };
    virtual ~WaiterBase() = default;
    // Both guarded by the owner's mutex.
    Phase phase = Phase::waiting;
    bool cancel_requested = false;
};

class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    // From a cancellation slot: withdraw the waiter if it still waits.
    virtual void cancel_waiter(const std::shared_ptr<WaiterBase>& waiter) = 0;
    // On the waiter's executor, after a two-phase wake-up.
    virtual void resume_waiter(const std::shared_ptr<WaiterBase>&) {}
};

struct CancelWaiter {
    std::weak_ptr<WaitOwner> owner;
    std::weak_ptr<WaiterBase> waiter;
    void operator()(asio::cancellation_type type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        auto o = owner.lock();
        auto w = waiter.lock();
        if (o && w) o->cancel_waiter(w);
    }
};

struct ResumeWaiter {
    std::shared_ptr<WaitOwner> owner;
    std::shared_ptr<WaiterBase> waiter;
    void operator()() const { owner->resume_waiter(waiter); }
};

template <class... Ts>
class Waiter : public WaiterBase {
public:
    using List = std::list<std::shared_ptr<Waiter>>;
    // Posts the completion to the handler's executor.
    virtual void complete(error_code ec, Ts... values) = 0;
    // Runs the completion at once when called on the handler's executor.
    virtual void complete_here(error_code ec, Ts... values) = 0;
    virtual void post_resume(ResumeWaiter fn) = 0;
    typename List::iterator position{};
    bool linked = false;
};

template <class Handler, class... Ts>
class WaiterFor final : public Waiter<Ts...> {
public:
    explicit WaiterFor(Handler&& handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)) {}

    void attach_cancellation(const std::shared_ptr<WaitOwner>& owner, const std::shared_ptr<WaiterBase>& self) {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{owner, self});
    }

    void complete(error_code ec, Ts... values) override {
        asio::post(work_, asio::append(std::move(handler_), ec, std::move(values)...));
    }
    void complete_here(error_code ec, Ts... values) override {
        asio::dispatch(work_, asio::append(std::move(handler_), ec, std::move(values)...));
    }
    void post_resume(ResumeWaiter fn) override { asio::post(work_, std::move(fn)); }

private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>(), asio::system_executor()),
                                       asio::execution::outstanding_work.tracked))>
        work_;
};

// A mutex and a FIFO of parked operations completing with (error_code, Ts...).
// Operations that complete by a plain wake-up use it as it is; two-phase
// owners override resume_waiter and use wake_one_locked.
template <class... Ts>
class WaitSet : public WaitOwner, public std::enable_shared_from_this<WaitSet<Ts...>> {
public:
    using WaiterPtr = std::shared_ptr<Waiter<Ts...>>;

    // With mutex_ held: parks an operation for `handler`.
    template <class Handler>
    void park_locked(Handler&& handler) {
        auto w = std::make_shared<WaiterFor<std::decay_t<Handler>, Ts...>>(std::forward<Handler>(handler));
        link_back_locked(w);
        w->attach_cancellation(this->shared_from_this(), w);
    }

    // With mutex_ held: unlinks the first waiting operation and marks it done.
    WaiterPtr pop_locked() { return unlink_front_locked(WaiterBase::Phase::done); }

    // With mutex_ held: unlinks every waiting operation and marks them done.
    std::vector<WaiterPtr> take_all_locked() {
        std::vector<WaiterPtr> out;
        out.reserve(waiters_.size());
        while (auto w = pop_locked()) out.push_back(std::move(w));
        return out;
    }

    // With mutex_ held: moves the first waiting operation to the woken phase
    // and returns it; the caller posts its resume after unlocking.
    WaiterPtr wake_one_locked() { return unlink_front_locked(WaiterBase::Phase::woken); }

    void post_resume(const WaiterPtr& w) { w->post_resume(ResumeWaiter{this->shared_from_this(), w}); }

    // With mutex_ held: puts a woken operation back at the head of the queue.
    void requeue_front_locked(const WaiterPtr& w) {
        waiters_.push_front(w);
        w->position = waiters_.begin();
        w->linked = true;
        w->phase = WaiterBase::Phase::waiting;
    }

    bool has_waiters_locked() const noexcept { return !waiters_.empty(); }
    std::size_t waiter_count_locked() const noexcept { return waiters_.size(); }

    void cancel_waiter(const std::shared_ptr<WaiterBase>& base) override {
        WaiterPtr w;
        {
            std::lock_guard lock(mutex_);
            if (base->phase == WaiterBase::Phase::waiting) {
                w = std::static_pointer_cast<Waiter<Ts...>>(base);
                unlink_locked(*w);
                w->phase = WaiterBase::Phase::done;
            } else if (base->phase == WaiterBase::Phase::woken) {
                base->cancel_requested = true;
            }
        }
        if (w) w->complete(asio::error::operation_aborted, Ts{}...);
    }

    static void complete_all(std::vector<WaiterPtr>& ws, error_code ec) {
        for (auto& w : ws) w->complete(ec, Ts{}...);
    }

    // Completes every parked operation with `ec` (an owner going away or closing).
    void fail_all(error_code ec) {
        std::vector<WaiterPtr> ws;
        {
            std::lock_guard lock(mutex_);
            ws = take_all_locked();
        }
        complete_all(ws, ec);
    }

    mutable std::mutex mutex_;

private:
    void link_back_locked(const WaiterPtr& w) {
        waiters_.push_back(w);
        w->position = std::prev(waiters_.end());
        w->linked = true;
    }
    WaiterPtr unlink_front_locked(WaiterBase::Phase phase) {
        if (waiters_.empty()) return nullptr;
        WaiterPtr w = waiters_.front();
        unlink_locked(*w);
        w->phase = phase;
        return w;
    }
    void unlink_locked(Waiter<Ts...>& w) {
        if (!w.linked) return;
        waiters_.erase(w.position);
        w.linked = false;
    }

    typename Waiter<Ts...>::List waiters_;
};

// Posts `handler(args...)` to the handler's own executor (the system executor
// when it has none): the completion of an operation that finished at once.
template <class Handler, class... Args>
void post_now(Handler&& handler, Args&&... args) {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    asio::post(ex, asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
}

}  // namespace detail
}  // namespace tarnwick::concurrency
