// Crossing into a runtime from a thread outside it: the one way in.
//
// Threads outside a runtime are the handler threads and other jobs of its
// blocking pool, streamed-response producers, file reads left running by a
// forced shutdown, and any Python thread (a request body read, a tunnel, a
// stop). Such a thread may run at any moment of a teardown and may outlive
// it, so it never holds the runtime, a context, or an object that lives on
// one executor (a connection) by a strong reference, and never locks a weak
// one: the lock could make it the last owner, and the object would then die
// on the wrong thread, or under a context being destroyed. It reaches in only
// through these handles, each of which a shutdown disarms under the lock that
// every crossing takes:
//
// - A context, through its ContextGate: enter() runs a start (a spawn, a post)
//   under the gate's lock while the gate is open. The context's shutdown (its
//   destruction, or the runtime's teardown before it) closes the gate under
//   that lock, so a start either happens wholly before the close, and its
//   work is then destroyed with the context like any other, or not at all.
//   block_on waits through the gate too (see below).
// - An object on one executor, through a Reach made on that executor: post()
//   posts under the gate's lock while the reach is armed. The reach is
//   disarmed when the gate closes and when its object ends (on the object's
//   executor); the executor it holds is let go of then, under the lock,
//   never by a late caller (a strand's executor frees its state through its
//   context). What a reach posts holds its object weakly and locks it on the
//   object's executor, so the object is let go of there too.
// - The blocking pool, through BlockingPool::Handle: its state's lock and
//   stopping flag play the gate's part; a late job or hand-off is refused and
//   its await broken.
// - The runtime as a whole, through RuntimeHandle (concurrency/runtime.hpp):
//   the gate of its first context and the pool's handle. Only the runtime's
//   owner holds the runtime; it shuts it down before it lets go of it, so
//   the runtime is never destroyed on one of its own threads.
// - A coroutine parked on a toolkit primitive (concurrency/waiter.hpp), when
//   another thread completes it (a channel send, a hand-off's result): the
//   same rule with one lock per wait. The completion is posted under the
//   wait's lock, which the context's shutdown takes to abandon the wait.
//
// A late arrival (a wake, a spawn, a job, a wait) finds its handle disarmed
// and does nothing; the caller learns it from the result. Threads of the
// runtime itself (its workers) may post to each other's contexts directly:
// every context of a runtime outlives all of its workers.
//
// A thread blocked from outside (a handler thread, any Python thread) is
// released when the runtime goes, and only once the work it waited on can no
// longer touch what the thread lent it (its frame, a buffer, a reference).
// A runtime therefore closes its gates only after its workers have stopped,
// and waits for the threads of its blocking pool only after that: a handler
// thread may be one of those waiters, and nothing waits for a thread that
// waits on the runtime. The frames of its work are destroyed later, with the
// runtime, so what such work touches in its destructors must be its own.
// - block_on, and the calls built on it (a request body's read, the server's
//   start and stop): the wait is linked to the gate; the close breaks it
//   with RuntimeGone.
// - A blocking wait on a notifier (a request lifecycle's cancellation):
//   tied to the gate for the wait's life by a GateTie. The close only raises
//   the tie's flag and wakes the thread; the thread itself, out of every
//   lock, then does what the teardown means for it (the request ends as the
//   server's shutdown ends it). A request read after its runtime is gone
//   ends so too, as it is read: nothing of the runtime runs to cancel it.
// - A blocking end of a channel whose other end is work of the runtime (a
//   tunnel's recv and send, a body's chunk iterator): tied to the gate by a
//   GateTie for the end's life; the close raises the tie's flag and wakes
//   the channel's blocked threads (BoundedChannel::wake_blocked), which end
//   as on a closed channel, and the thread makes of that what the teardown
//   means (a cut body, a closed tunnel). The channel's state is shared, so
//   the thread lent it nothing. A streamed response's producer runs on a
//   thread of its own, not the pool's: its channel closes when the work
//   that reads it is destroyed, with the runtime.
//
// A coroutine is never resumed where an exception cannot pass (a destructor,
// a noexcept function, a gate's close): a resumed coroutine runs on to its
// next wait, whose start may throw (memory out), and the exception leaves
// through whatever resumed it. So it is resumed only by the scheduler (a
// completion, a queued operation) or by a call that lets exceptions pass
// (ExecutorEvent::Hold::release, concurrency/executor_event.hpp); a hold
// left unreleased queues the resumption instead.
//
// Two crossings keep a gate of their own, each under one lock:
// - A task's abort (TaskControl::abort, concurrency/join_handle.cpp) posts
//   under the task's mutex while the task holds its executor; the task lets
//   go of it under that mutex as it ends, on its executor or when its frame
//   is destroyed with its context, before that context goes.
// - The server's shutdown hooks (core/shutdown_broadcast.hpp) run on the
//   thread that sends the shutdown (a stop, a drop of the server, from
//   Python); each wakes its connection through a Reach (ShutdownNotice,
//   connection/activity.hpp), so a shutdown sent after the teardown does
//   nothing. A wake posted to a context that stops before it runs is lost
//   with that context; the requests it would have cancelled read as
//   cancelled once their runtime is gone (above).
#pragma once

#include "concurrency/post_room.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::concurrency {

namespace asio = boost::asio;

class ContextGate {
public:
    // One who must learn that the gate closed while linked to it: told once,
    // under the gate's lock, and unlinked.
    class Member {
    public:
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    protected:
        Member() = default;
        ~Member() = default;

    private:
        friend class ContextGate;
        virtual void gate_closed() noexcept = 0;
        Member* prev_ = nullptr;
        Member* next_ = nullptr;
        bool linked_ = false;
    };

    ContextGate() = default;
    ContextGate(const ContextGate&) = delete;
    ContextGate& operator=(const ContextGate&) = delete;

    // The gate of a live context (made on first use; closed as it shuts
    // down). Work is spawned through it once it was asked for as an
    // io_context's; until then only a Reach crosses it.
    static const std::shared_ptr<ContextGate>& of(asio::execution_context& ctx);
    static const std::shared_ptr<ContextGate>& of(asio::io_context& ctx);

    // Runs start(io_context&) under the lock while the gate is open; false,
    // start not called, otherwise.
    template <class Start>
    bool enter(Start&& start) {
        std::lock_guard lock(mutex_);
        if (!ctx_) return false;
        std::forward<Start>(start)(*ctx_);
        return true;
    }

    // As enter(), and links `m` first, so that a close tells it. The caller
    // unlinks it with leave() before it goes.
    template <class Start>
    bool join(Member& m, Start&& start) {
        std::lock_guard lock(mutex_);
        if (!ctx_) return false;
        link_locked(m);
        std::forward<Start>(start)(*ctx_);
        return true;
    }
    void leave(Member& m) noexcept;
    // Links `m` while the gate is not closed (opened for spawns or not);
    // false, not linked, otherwise.
    bool link(Member& m);

    // Refuses every later crossing and tells each member; once.
    void close() noexcept;
    // Without the lock: a test that a thread polling it can afford.
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    friend class Reach;
    void link_locked(Member& m) noexcept;
    void unlink_locked(Member& m) noexcept;

    mutable std::mutex mutex_;
    asio::io_context* ctx_ = nullptr;  // none once closed
    std::atomic<bool> closed_{false};  // written under the lock
    Member* members_ = nullptr;
};

// A blocking wait made from outside, tied to a gate for the wait's life: the
// close sets released() and then calls wake(), under the gate's lock, so
// wake must not block, allocate, post or throw (it wakes the condition
// variable the thread waits on; whatever the release means is done by the
// waiting thread once it is back). Made with no gate, or on a closed one, it
// is released from the start.
template <class Wake>
class GateTie final : private ContextGate::Member {
public:
    GateTie(std::shared_ptr<ContextGate> gate, Wake wake) : gate_(std::move(gate)), wake_(std::move(wake)) {
        if (!gate_ || !gate_->link(*this)) released_.store(true, std::memory_order_seq_cst);
    }
    ~GateTie() {
        if (gate_) gate_->leave(*this);
    }
    GateTie(const GateTie&) = delete;
    GateTie& operator=(const GateTie&) = delete;

    bool released() const noexcept { return released_.load(std::memory_order_seq_cst); }
    // What the blocked thread's wait tests (see Notifier::wait_changed).
    const std::atomic<bool>& released_flag() const noexcept { return released_; }

private:
    void gate_closed() noexcept override {
        released_.store(true, std::memory_order_seq_cst);
        wake_();
    }

    const std::shared_ptr<ContextGate> gate_;
    Wake wake_;
    std::atomic<bool> released_{false};
};

// One object's wake from any thread: post() runs a handler on the object's
// executor while the reach is armed. Made on the object's executor, for the
// object's life; the object disarms it as it ends.
class Reach final : private ContextGate::Member {
public:
    explicit Reach(asio::any_io_executor ex);
    ~Reach() { disarm(); }
    Reach(const Reach&) = delete;
    Reach& operator=(const Reach&) = delete;

    // From any thread: false when disarmed (the handler is dropped unrun,
    // on the calling thread, so it must hold its object weakly).
    // The handler's associated allocator makes every allocation of the post
    // when the executor is a context's own or a strand of it.
    template <class Handler>
    bool post(Handler&& handler) const {
        std::lock_guard lock(gate_->mutex_);
        if (own_) {
            post_on_own(own_->get_executor(), std::forward<Handler>(handler));
        } else if (other_) {
            post_on_own(*other_, std::forward<Handler>(handler));
        } else {
            return false;
        }
        return true;
    }
    // Later posts do nothing; the executor is let go of here.
    void disarm() noexcept;

private:
    void gate_closed() noexcept override { forget_executor(); }
    void forget_executor() noexcept {
        own_ = nullptr;
        other_.reset();
    }

    const std::shared_ptr<ContextGate> gate_;
    // The executor, guarded by the gate's lock; neither once disarmed. A
    // context's own plain executor (what every connection runs on) is kept
    // as its context: an executor of any kind takes 56 bytes, and every
    // connection keeps two reaches. Any other kind is kept on the heap.
    asio::io_context* own_ = nullptr;
    std::unique_ptr<asio::any_io_executor> other_;
};

}  // namespace tarnwick::concurrency
