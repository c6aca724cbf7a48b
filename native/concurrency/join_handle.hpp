// Spawned tasks and their outcomes.
//
// spawn() starts a coroutine on an executor of its own (its own strand, or
// the context itself when one thread runs it), so it can be aborted from any
// thread, and returns its JoinHandle. The outcome is the task's
// value, or a JoinError: Cancelled when it ended through an abort (or its
// runtime was torn down first), Panicked with the exception that escaped it.
// abort() asks the task to stop with a terminal cancellation, delivered on
// the task's executor; the task ends where it waits and RAII releases what it
// held. Dropping a JoinHandle detaches the task: it runs on.
#pragma once

#include "base/asio_internals.hpp"
#include "base/result.hpp"
#include "concurrency/serial_context.hpp"
#include "concurrency/waiter.hpp"
#include "concurrency/word_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

namespace tarnwick::concurrency {

struct JoinError {
    enum class Kind : std::uint8_t { Cancelled, Panicked };
    Kind kind = Kind::Cancelled;
    std::exception_ptr panic;  // set for Panicked

    bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
    bool is_panic() const noexcept { return kind == Kind::Panicked; }
    // "task was cancelled", or "task panicked: {what}" with the exception's text.
    std::string display() const;
};

// Result<T, JoinError> that can be default-made (as Cancelled), so it can be
// the value of a completion signature.
template <class T>
class JoinResult : public Result<T, JoinError> {
public:
    using Result<T, JoinError>::Result;
    JoinResult() : Result<T, JoinError>(Err{JoinError{}}) {}
    JoinResult(Result<T, JoinError>&& r) : Result<T, JoinError>(std::move(r)) {}
};

namespace detail {

// What every spawned task shares with its controllers: the executor it runs
// on (its own strand, or a context that one thread runs),
// the signal that aborts it, and whether an abort was asked.
class TaskControl {
public:
    explicit TaskControl(asio::any_io_executor ex) : executor_(std::move(ex)) {}

    // Asks for a terminal cancellation, emitted on the task's executor.
    static void abort(const std::shared_ptr<TaskControl>& self);
    bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }

    // The task's outcome for an exception that ended it (null: finished).
    JoinError classify(std::exception_ptr e) const;

    asio::cancellation_slot slot() noexcept { return signal_.slot(); }
    asio::any_io_executor executor() const {
        std::lock_guard lock(mutex_);
        return executor_;
    }
    // On the executor once the task has ended: later aborts do nothing, and
    // no handle keeps an executor of a runtime that may be torn down.
    void ended() noexcept;

    // The spawn that starts the task has returned. Until then an end without
    // an outcome is the spawn's own failure (memory ran out part-way), which
    // its caller learns from the exception, not a task that was cancelled.
    void mark_started() noexcept { started_.store(true, std::memory_order_release); }
    bool started() const noexcept { return started_.load(std::memory_order_acquire); }

private:
    mutable WordMutex mutex_;
    asio::any_io_executor executor_;    // empty once the task has ended
    asio::cancellation_signal signal_;  // touched on the executor only
    std::atomic<bool> abort_requested_{false};
    std::atomic<bool> started_{false};
};

// The completion of a spawned coroutine. Destroyed without being called (its
// runtime went away first), it reports a cancelled end; destroyed by a spawn
// that failed, it reports nothing.
template <class T, class OnEnd>
struct TaskCompletion {
    std::shared_ptr<TaskControl> control;
    OnEnd on_end;  // on_end(JoinResult<T>)

    TaskCompletion(std::shared_ptr<TaskControl> c, OnEnd f) : control(std::move(c)), on_end(std::move(f)) {}
    TaskCompletion(TaskCompletion&&) noexcept = default;
    ~TaskCompletion() {
        if (auto c = std::move(control)) {
            c->ended();
            if (c->started()) on_end(JoinResult<T>());
        }
    }

    template <class... V>
    void operator()(std::exception_ptr e, V&&... value) {
        auto c = std::move(control);
        c->ended();
        if (e) {
            on_end(JoinResult<T>(Err{c->classify(e)}));
        } else if constexpr (std::is_void_v<T>) {
            on_end(JoinResult<T>(Result<void, JoinError>()));
        } else {
            on_end(JoinResult<T>(std::forward<V>(value)...));
        }
    }
};

// `task`, ending in place: a spawned task that ends without having waited
// (it failed as it began, memory being out) has its end posted (see
// asio_internals::SpawnCompletion), and a post that memory refuses then
// unwinds the task through another post, whose failure ends the process. Its
// end is delivered in place instead, through `end`'s block (an end that
// memory refused would be lost), at the cost of one more frame.
template <class T>
asio::awaitable<T> ending_in_place(asio::awaitable<T> task, asio_internals::EndBlock end) {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    (co_await asio_internals::SpawnCompletion{}) = true;
    end.give_to_cache();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

inline asio::awaitable<void> ending_in_place(asio::awaitable<void> task, asio_internals::EndBlock end) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    (co_await asio_internals::SpawnCompletion{}) = true;
    end.give_to_cache();
    if (failure) std::rethrow_exception(failure);
}

// The block for the end of a task of `T` whose completion takes
// `completion_bytes`: the completion with the task's value or failure, in an
// executor function, with ample margin.
template <class T>
constexpr std::size_t end_block_size(std::size_t completion_bytes) {
    return completion_bytes + sizeof(std::exception_ptr) + sizeof(std::conditional_t<std::is_void_v<T>, char, T>) + 64;
}

// Room for each block of a spawn's dispatched start: a function that
// resumes a coroutine (a pointer or two), and the operation that queues it
// (three pointers more), with ample margin.
inline constexpr std::size_t kSpawnStartBlock = 128;

// Starts `task` under `control`, on its executor; on_end runs there. Throws
// when the start fails (memory ran out): on_end is then never called.
template <class T, class OnEnd>
void start_controlled(const std::shared_ptr<TaskControl>& control, asio::awaitable<T> task, OnEnd on_end) {
    // The spawn's first step dispatches the task's start, in blocks that
    // must not fail to be allocated (see stock_dispatch_blocks).
    if (!asio_internals::stock_dispatch_blocks(kSpawnStartBlock)) throw std::bad_alloc();
    auto slot = control->slot();
    asio::co_spawn(control->executor(), std::move(task),
                   asio::bind_cancellation_slot(slot, TaskCompletion<T, OnEnd>(control, std::move(on_end))));
    control->mark_started();
}

// Starts `task` on `ex`, which nothing else runs tasks on (a strand of its
// own, or a context that one thread runs); on_end runs there.
template <class T, class OnEnd>
std::shared_ptr<TaskControl> spawn_controlled_on(asio::any_io_executor ex, asio::awaitable<T> task, OnEnd on_end) {
    auto control = std::make_shared<TaskControl>(std::move(ex));
    start_controlled<T>(control, std::move(task), std::move(on_end));
    return control;
}

// Starts `task` on a new strand of `ex` (on `ex` itself when one thread runs
// its context); on_end runs there.
template <class T, class OnEnd>
std::shared_ptr<TaskControl> spawn_controlled(const asio::any_io_executor& ex, asio::awaitable<T> task, OnEnd on_end) {
    return spawn_controlled_on<T>(task_executor(ex), std::move(task), std::move(on_end));
}

}  // namespace detail

template <class T>
class JoinHandle {
    struct State : detail::WaitSet<> {
        std::optional<JoinResult<T>> outcome;  // guarded by mutex_
        bool finished = false;                 // guarded by mutex_
        std::shared_ptr<detail::TaskControl> control;

        void finish(JoinResult<T> r) {
            Taken ws;
            {
                std::lock_guard lock(mutex_);
                outcome.emplace(std::move(r));
                finished = true;
                ws = take_all_locked();
            }
            ws.complete_all(error_code());
        }
    };

public:
    JoinHandle() = default;

    bool is_finished() const {
        std::lock_guard lock(state_->mutex_);
        return state_->finished;
    }

    // Asks the task to stop; nothing once it has ended.
    void abort() const { detail::TaskControl::abort(state_->control); }

    // Completes (error_code, JoinResult<T>) once the task has ended, handing
    // over its outcome (once). Cancelling the join leaves the outcome in place.
    template <class Token>
    auto async_join(Token&& token) {
        return asio::async_compose<Token, void(error_code, JoinResult<T>)>(JoinOp{state_}, token);
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    template <class U, class Ex>
    friend JoinHandle<U> spawn(const Ex& ex, asio::awaitable<U> task);

private:
    struct JoinOp {
        std::shared_ptr<State> st;
        bool woken = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (woken && !ec && detail::cancelled_since_wake(self)) ec = asio::error::operation_aborted;
            if (ec) return finish(self, ec, JoinResult<T>());
            std::unique_lock lock(st->mutex_);
            if (woken && st->finished) {
                std::optional<JoinResult<T>> r = std::exchange(st->outcome, std::nullopt);
                lock.unlock();
                if (!r) return finish(self, Errc::closed, JoinResult<T>());  // already joined
                return finish(self, error_code(), std::move(*r));
            }
            woken = true;
            st->park_or_post_locked(lock, st->finished, self);
        }

        template <class Self>
        void finish(Self& self, error_code ec, JoinResult<T> r) {
            st.reset();
            self.complete(ec, std::move(r));
        }
    };

    std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `ex` (on `ex` itself when one thread runs
// its context) and returns its handle.
template <class T, class Ex>
JoinHandle<T> spawn(const Ex& ex, asio::awaitable<T> task) {
    JoinHandle<T> h;
    h.state_ = std::make_shared<typename JoinHandle<T>::State>();
    std::weak_ptr<typename JoinHandle<T>::State> weak = h.state_;
    // The task holds its state only weakly: a detached task's outcome is dropped.
    auto on_end = [weak](JoinResult<T> r) {
        if (auto st = weak.lock()) st->finish(std::move(r));
    };
    // Taken before the start's blocks are stocked (see run_under).
    asio_internals::EndBlock end(detail::end_block_size<T>(
        sizeof(asio::cancellation_slot_binder<detail::TaskCompletion<T, decltype(on_end)>, asio::cancellation_slot>)));
    h.state_->control = detail::spawn_controlled<T>(
        asio::any_io_executor(ex), detail::ending_in_place(std::move(task), std::move(end)), std::move(on_end));
    return h;
}

}  // namespace tarnwick::concurrency
