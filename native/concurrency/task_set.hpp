// TaskSet: a set of spawned tasks, each on a strand of its own (or on the
// context itself when one thread runs it). Tasks that finish normally are
// reaped as they end, so a long-lived set stays bounded by its live tasks;
// tasks that panicked or were cancelled stay in the set until joined.
// abort_all() asks every live task to stop; the destructor does too (the
// tasks then end on their own strands, RAII releasing what they held).
#pragma once

#include "concurrency/join_handle.hpp"

#include <cstdint>
#include <deque>
#include <map>

namespace tarnwick::concurrency {

struct TaskEnd {
    std::uint64_t id = 0;
    JoinResult<void> result;  // ok: finished; error: cancelled or panicked
};

class TaskSet {
    struct State : detail::WaitSet<> {
        std::map<std::uint64_t, std::shared_ptr<detail::TaskControl>> live;  // guarded by mutex_
        std::deque<TaskEnd> ended;                                           // guarded by mutex_
        std::uint64_t next_id = 1;
        void on_end(std::uint64_t id, JoinResult<void> r) noexcept;
    };

public:
    explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
    ~TaskSet();  // aborts every live task; pending joins complete with operation_aborted
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts `task` in the set on an executor of its own; returns its id.
    // Where memory may run out, a task that can end without having waited
    // ends in place itself (as detail::ending_in_place does): the set adds no
    // frame to what may be thousands of connections.
    std::uint64_t spawn(asio::awaitable<void> task) { return spawn_on(task_executor(), std::move(task)); }
    // The executor for one new task (see concurrency::task_executor), so that
    // what the task will own (a socket) can be bound to it before it starts.
    asio::any_io_executor task_executor() const { return concurrency::task_executor(ex_); }
    // Starts `task` on `ex`, an executor from task_executor().
    std::uint64_t spawn_on(asio::any_io_executor ex, asio::awaitable<void> task);

    // Live tasks plus ended ones not yet joined.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Throws nothing: a task whose stop cannot be posted (memory is out) is
    // left to end on its own.
    void abort_all() noexcept;

    // The oldest ended task not yet joined, without waiting.
    std::optional<TaskEnd> try_join_next();

    // Completes (error_code, std::optional<TaskEnd>): the next task that
    // panicked or was cancelled, or nullopt once the set is empty. Cancelling
    // the join takes nothing out of the set.
    template <class Token>
    auto async_join_next(Token&& token) {
        return asio::async_compose<Token, void(error_code, std::optional<TaskEnd>)>(JoinNextOp{state_}, token);
    }

    // Completes (error_code) once a task that panicked or was cancelled waits
    // to be joined. It takes nothing out of the set, so it may lose a race;
    // take the ends with try_join_next() afterwards.
    template <class Token>
    auto async_wait_ended(Token&& token) {
        return asio::async_compose<Token, void(error_code)>(WaitEndedOp{state_}, token);
    }

private:
    struct WaitEndedOp {
        std::shared_ptr<State> st;
        bool woken = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (woken && !ec && detail::cancelled_since_wake(self)) ec = asio::error::operation_aborted;
            if (!ec) {
                std::unique_lock lock(st->mutex_);
                const bool ready = !st->ended.empty();
                if (!woken || !ready) {
                    woken = true;
                    return st->park_or_post_locked(lock, ready, self);
                }
            }
            st.reset();
            self.complete(ec);
        }
    };

    struct JoinNextOp {
        std::shared_ptr<State> st;
        bool woken = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (woken && !ec && detail::cancelled_since_wake(self)) ec = asio::error::operation_aborted;
            if (ec) return finish(self, ec, std::nullopt);
            std::unique_lock lock(st->mutex_);
            bool ready = !st->ended.empty() || st->live.empty();
            if (woken && ready) {
                std::optional<TaskEnd> out;
                if (!st->ended.empty()) {
                    out = std::move(st->ended.front());
                    st->ended.pop_front();
                }
                lock.unlock();
                return finish(self, error_code(), std::move(out));
            }
            woken = true;
            st->park_or_post_locked(lock, ready, self);
        }

        template <class Self>
        void finish(Self& self, error_code ec, std::optional<TaskEnd> out) {
            st.reset();
            self.complete(ec, std::move(out));
        }
    };

    asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
