// Parked asynchronous operations shared by the toolkit's primitives.
//
// A primitive keeps its shared state in a WaitSet (a mutex plus a FIFO of
// waiters). Each parked operation owns its completion handler and keeps its
// executor's work count up, so a runtime does not run dry while a coroutine
// waits on a primitive fed by another thread. Completions are always posted
// to the handler's own executor, never run inside the notifying call, and
// with the waiter's lock held: a context that shuts down abandons its parked
// waiters under that lock, so a thread that is not the context's own never
// posts to, or lets go of a work count on, a context that is gone (the rule
// for every crossing into a runtime: concurrency/context_gate.hpp).
//
// Cancellation: the operation installs a handler in its cancellation slot
// that withdraws it under the primitive's mutex. The slot handler holds only
// weak references, so it is harmless once the operation has completed, and a
// foreign thread never touches the slot.
//
// Operations that take something out of a primitive (a channel item, a task
// outcome) are composed: they wait for a plain "ready" wake-up, which loses
// nothing when cancelled, and then take the item on their own executor only
// if no cancellation arrived meanwhile. On a strand, such an operation that
// loses a race against a timer therefore takes nothing.
#pragma once

#include "base/asio_internals.hpp"
#include "concurrency/errors.hpp"
#include "concurrency/post_room.hpp"
#include "concurrency/service_lookup.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::concurrency {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

class WaiterBase : public std::enable_shared_from_this<WaiterBase> {
public:
    enum class Phase : std::uint8_t { waiting, done };
    virtual ~WaiterBase() = default;
    // Drops the parked handler and its work count without running it: the
    // context it would run on is going away.
    virtual void abandon() = 0;
    Phase phase = Phase::waiting;  // guarded by the owner's mutex
};

// An owner of at most one parked operation at a time, linked for its life
// (no shared ownership): `take` gives up the operation parked now, if any,
// for the shutdown to destroy.
struct ParkedLink {
    ParkedLink* prev = nullptr;
    ParkedLink* next = nullptr;
    asio_internals::SchedulerOperation* (*take)(ParkedLink*) = nullptr;
};

// Every operation parked on an execution context. A parked handler owns the
// coroutine frames waiting for it, and those frames often own the primitive
// it is parked in: a cycle the context's own teardown never sees. When the
// context shuts down, this service drops every handler still parked, so the
// frames (and the sockets and timers they hold) are destroyed with it.
class ParkedWaiters final : public asio::execution_context::service {
public:
    using key_type = ParkedWaiters;
    static inline asio::execution_context::id id;
    explicit ParkedWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    ~ParkedWaiters() override { ServiceLookup<ParkedWaiters>::forget_all(); }
    // The record of `ctx` (made on first use).
    static ParkedWaiters& of(asio::execution_context& ctx) { return ServiceLookup<ParkedWaiters>::of(ctx); }

    void add(const std::shared_ptr<WaiterBase>& w) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= prune_at_) {
            std::erase_if(entries_, [](const auto& e) { return e.expired(); });
            prune_at_ = std::max(kEntriesBeforePrune, entries_.size() * 2);
        }
        entries_.push_back(w);
    }

    // A link is in the list from link() to unlink().
    void link(ParkedLink& l) {
        std::lock_guard lock(mutex_);
        l.prev = nullptr;
        l.next = links_;
        if (links_) links_->prev = &l;
        links_ = &l;
    }
    void unlink(ParkedLink& l) {
        std::lock_guard lock(mutex_);
        unlink_locked(l);
    }

private:
    void unlink_locked(ParkedLink& l) {
        if (l.prev) l.prev->next = l.next;
        else links_ = l.next;
        if (l.next) l.next->prev = l.prev;
        l.prev = l.next = nullptr;
    }

    void shutdown() override {
        std::vector<std::weak_ptr<WaiterBase>> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (auto& e : entries)
            if (auto w = e.lock()) w->abandon();
        // Destroyed outside the lock: they own frames whose owners unlink
        // their links as they go.
        std::vector<asio_internals::SchedulerOperation*> taken;
        {
            std::lock_guard lock(mutex_);
            for (ParkedLink* l = links_; l; l = l->next)
                if (auto* op = l->take(l)) taken.push_back(op);
        }
        for (auto* op : taken) op->destroy();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<WaiterBase>> entries_;
    // The fewest entries kept before the ended ones are swept out (after a
    // sweep, twice the live ones): a sweep per few dozen waits. Not measured.
    static constexpr std::size_t kEntriesBeforePrune = 64;
    std::size_t prune_at_ = kEntriesBeforePrune;
    ParkedLink* links_ = nullptr;
};

// Posts `handler(args...)` to the handler's own executor (the system executor
// when it has none): the completion of an operation that finished at once.
template <class Handler, class... Args>
void post_now(Handler&& handler, Args&&... args) {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    asio::post(ex, asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
}


class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    // From a cancellation slot: withdraw the waiter if it still waits.
    virtual void cancel_waiter(const std::shared_ptr<WaiterBase>& waiter) = 0;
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

template <class... Ts>
class Waiter : public WaiterBase {
public:
    // Posts the completion to the handler's executor.
    virtual void complete(error_code ec, Ts... values) = 0;
    // Links of the queue it waits in (no node of its own to allocate); the
    // queue keeps it alive through `self` while it is linked.
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::shared_ptr<Waiter> self;
    const void* queue = nullptr;  // the queue it is linked in, if any
};

// No room: a completion's post allocates as usual (an owner that delivers
// the completion its own way).
struct NoCompletionRoom {
    static void* take(std::size_t, std::size_t) noexcept { return nullptr; }
    static bool give_back(const void*) noexcept { return false; }
};

// A parked operation. With room for its completion's post (the default), a
// completion from a notification, a close or a cancellation allocates
// nothing (on a context's own executor or a strand of one), so that it is
// neither lost nor thrown out of a destructor when memory has run out.
template <class Room, class Handler, class... Ts>
class ParkedFor : public Waiter<Ts...> {
public:
    explicit ParkedFor(Handler&& handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(*handler_, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)) {}

    void attach_cancellation(const std::shared_ptr<WaitOwner>& owner, const std::shared_ptr<WaiterBase>& self) {
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{owner, self});
    }

    // Registers with the context the handler runs on.
    void track(const std::shared_ptr<WaiterBase>& self) {
        asio::execution_context& ctx = asio::query(*work_, asio::execution::context);
        ParkedWaiters::of(ctx).add(self);
    }

    void complete(error_code ec, Ts... values) override {
        (void)deliver_once(
            [&](Claimed& claimed) { claimed.post(room_, this->shared_from_this(), ec, std::move(values)...); });
    }

    // True once completed or abandoned: nobody waits for a value any more.
    bool ended() {
        std::lock_guard lock(mutex_);
        return !handler_;
    }

    // Destroyed on return, outside every lock: the frames it owns go now.
    void abandon() override { (void)claim(); }

private:
    using Work = std::decay_t<decltype(asio::prefer(
        asio::get_associated_executor(std::declval<Handler&>(), asio::system_executor()),
        asio::execution::outstanding_work.tracked))>;

protected:
    // The parked handler with its work count, taken out by whoever ends the
    // wait first.
    struct Claimed {
        Handler handler;
        Work work;
        // Runs the handler as a plain function posted on its own executor:
        // one operation (two on a strand that is idle), all in `room`, and
        // none made later to dispatch it.
        void post(Room& room, std::shared_ptr<const void> keeper, error_code ec, Ts... values) {
            post_in_room(work, room, std::move(keeper),
                         [h = std::move(handler), ec, ... v = std::move(values)]() mutable { std::move(h)(ec, std::move(v)...); });
        }
    };
    // Ends the wait unless it has ended: `deliver(Claimed&)` hands the handler
    // to its executor, and the work count goes, with the lock held. The
    // context's shutdown abandons every parked waiter under this lock, so a
    // delivery from a foreign thread either ends before the context is
    // destroyed or finds the wait abandoned: no executor copy outlives the
    // context. False when the wait had ended.
    template <class Deliver>
    bool deliver_once(Deliver&& deliver) {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        Claimed claimed{std::move(*handler_), std::move(*work_)};
        handler_.reset();
        work_.reset();
        std::forward<Deliver>(deliver)(claimed);
        return true;
    }

    // Nothing once completed or abandoned: the caller that gets the handler is
    // the only one that ends the wait. For abandoning only: the handler is
    // destroyed by the caller, outside the lock.
    std::optional<Claimed> claim() {
        std::optional<Claimed> claimed;
        std::lock_guard lock(mutex_);
        if (!handler_) return claimed;  // ended already, or abandoned with its context
        claimed.emplace(Claimed{std::move(*handler_), std::move(*work_)});
        handler_.reset();
        work_.reset();
        return claimed;
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
    std::optional<Work> work_;
    [[no_unique_address]] Room room_;
};

// Room for the operations of a completion's post: the handler and its values
// in each, and what a context's operation and a strand's add.
template <class Handler, class... Ts>
using CompletionRoom = PostRoom<(2 * (sizeof(Handler) + sizeof(std::tuple<error_code, Ts...>) + 128) + 15) / 16 * 16>;

template <class Handler, class... Ts>
using WaiterFor = ParkedFor<CompletionRoom<Handler, Ts...>, Handler, Ts...>;

template <class... Ts>
class WaiterQueue;

// Operations taken out of a queue together, still linked through their own
// links (taking them allocates nothing); each is completed, or dropped with
// the list, outside the owner's lock.
template <class... Ts>
class TakenWaiters {
public:
    TakenWaiters() = default;
    TakenWaiters(TakenWaiters&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    TakenWaiters& operator=(TakenWaiters&& other) noexcept {
        if (this != &other) {
            drop();
            head_ = std::exchange(other.head_, nullptr);
        }
        return *this;
    }
    ~TakenWaiters() { drop(); }

    // The first operation left, with the reference its queue held; null once none is.
    std::shared_ptr<Waiter<Ts...>> pop() noexcept {
        Waiter<Ts...>* w = head_;
        if (!w) return nullptr;
        head_ = std::exchange(w->next, nullptr);
        return std::move(w->self);
    }
    void complete_all(error_code ec) {
        while (auto w = pop()) w->complete(ec, Ts{}...);
    }

private:
    friend class WaiterQueue<Ts...>;
    void drop() noexcept {
        while (pop()) {
        }
    }
    Waiter<Ts...>* head_ = nullptr;
};

// A FIFO of parked operations completing with (error_code, Ts...). Every
// member is called with the owner's mutex held.
template <class... Ts>
class WaiterQueue {
public:
    using WaiterPtr = std::shared_ptr<Waiter<Ts...>>;

    WaiterQueue() = default;
    WaiterQueue(const WaiterQueue&) = delete;
    WaiterQueue& operator=(const WaiterQueue&) = delete;
    // Operations still parked are dropped with it, as their owner is.
    ~WaiterQueue() {
        while (head_) (void)unlink(*head_);
    }

    // What may throw (memory) is done before the operation is linked: one
    // that fails to park is neither in the queue nor left to a context that
    // does not know of it.
    template <class Handler>
    void park(const std::shared_ptr<WaitOwner>& owner, Handler&& handler) {
        auto w = std::make_shared<WaiterFor<std::decay_t<Handler>, Ts...>>(std::forward<Handler>(handler));
        w->track(w);
        w->attach_cancellation(owner, w);
        Waiter<Ts...>& link = *w;
        link.prev = tail_;
        if (tail_) tail_->next = &link;
        else head_ = &link;
        tail_ = &link;
        ++size_;
        link.queue = this;
        link.self = std::move(w);
    }

    // Unlinks the first operation and marks it done; null when none waits.
    WaiterPtr pop() {
        if (!head_) return nullptr;
        return unlink(*head_);
    }

    // Unlinks every operation, in order, and marks each done.
    TakenWaiters<Ts...> take_all() noexcept {
        TakenWaiters<Ts...> out;
        out.head_ = head_;
        for (Waiter<Ts...>* w = head_; w; w = w->next) {
            w->prev = nullptr;
            w->queue = nullptr;
            w->phase = WaiterBase::Phase::done;
        }
        head_ = tail_ = nullptr;
        size_ = 0;
        return out;
    }

    // Unlinks `base` when it waits in this queue; null otherwise.
    WaiterPtr withdraw(const std::shared_ptr<WaiterBase>& base) {
        if (base->phase != WaiterBase::Phase::waiting) return nullptr;
        auto* w = static_cast<Waiter<Ts...>*>(base.get());
        if (w->queue != this) return nullptr;
        return unlink(*w);
    }

    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }

private:
    // Gives the queue's reference to the caller.
    WaiterPtr unlink(Waiter<Ts...>& w) {
        if (w.prev) w.prev->next = w.next;
        else head_ = w.next;
        if (w.next) w.next->prev = w.prev;
        else tail_ = w.prev;
        w.prev = nullptr;
        w.next = nullptr;
        --size_;
        w.queue = nullptr;
        w.phase = WaiterBase::Phase::done;
        return std::move(w.self);
    }

    Waiter<Ts...>* head_ = nullptr;
    Waiter<Ts...>* tail_ = nullptr;
    std::size_t size_ = 0;
};

// The first step of an operation that takes something once it is ready:
// with `lock` held, completes through a posted wake-up when `ready` (never
// inline), otherwise parks in `queue`.
template <class Queue, class Self>
void park_or_post(std::unique_lock<std::mutex>& lock, bool ready, Queue& queue, const std::shared_ptr<WaitOwner>& owner,
                  Self& self) {
    if (ready) {
        lock.unlock();
        post_now(std::move(self), error_code());
        return;
    }
    queue.park(owner, std::move(self));
}

// True when a woken take operation was cancelled before it ran: it must then
// take nothing.
template <class Self>
bool cancelled_since_wake(Self& self) {
    return self.cancelled() != asio::cancellation_type::none;
}

// A mutex and one queue of parked operations: the shape of most primitives.
template <class... Ts>
class WaitSet : public WaitOwner, public std::enable_shared_from_this<WaitSet<Ts...>> {
public:
    using Queue = WaiterQueue<Ts...>;
    using WaiterPtr = typename Queue::WaiterPtr;

    // With mutex_ held.
    template <class Handler>
    void park_locked(Handler&& handler) {
        queue_.park(this->shared_from_this(), std::forward<Handler>(handler));
    }
    using Taken = TakenWaiters<Ts...>;

    WaiterPtr pop_locked() { return queue_.pop(); }
    Taken take_all_locked() noexcept { return queue_.take_all(); }
    bool has_waiters_locked() const noexcept { return !queue_.empty(); }
    template <class Self>
    void park_or_post_locked(std::unique_lock<std::mutex>& lock, bool ready, Self& self) {
        park_or_post(lock, ready, queue_, this->shared_from_this(), self);
    }

    void cancel_waiter(const std::shared_ptr<WaiterBase>& base) override {
        WaiterPtr w;
        {
            std::lock_guard lock(mutex_);
            w = queue_.withdraw(base);
        }
        if (w) w->complete(asio::error::operation_aborted, Ts{}...);
    }

    // Completes every parked operation with `ec` (an owner going away or closing).
    void fail_all(error_code ec) {
        Taken ws;
        {
            std::lock_guard lock(mutex_);
            ws = queue_.take_all();
        }
        ws.complete_all(ec);
    }

    mutable std::mutex mutex_;

private:
    Queue queue_;
};

}  // namespace detail
}  // namespace tarnwick::concurrency
