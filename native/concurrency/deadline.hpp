// A task raced against a deadline with one spawned child and one timer: the
// cheap form of `task || timer`, which spawns both branches and a parallel
// group on every call. At the deadline the task is cancelled (terminal) and
// its end awaited; a cancellation of the caller reaches the task the same way.
// A coroutine that binds its own waits to a DeadlineScope needs no child.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_internals.hpp"
#include "concurrency/join_handle.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::concurrency {

namespace asio = boost::asio;

namespace detail {
// Outlives the race: the timer's handler may run after the caller went on.
struct DeadlineRace {
    asio::cancellation_signal cancel;  // the task's
    bool expired = false;
    bool finished = false;  // the waits are over: a late timer cancels nothing
};
}  // namespace detail

// The deadline of a coroutine's waits: the waits bound to slot() are
// cancelled (terminal) at the deadline, and a cancellation of the coroutine
// itself (its `outer` slot, from `this_coro::cancellation_state`) reaches
// them the same way. Lives in the coroutine's frame, on its executor.
class DeadlineScope {
public:
    DeadlineScope(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
                  asio::cancellation_slot outer)
        : race_(std::make_shared<detail::DeadlineRace>()), timer_(ex, deadline), outer_(outer) {
        timer_.async_wait([race = race_](const boost::system::error_code& ec) {
            if (ec || race->finished) return;
            race->expired = true;
            race->cancel.emit(asio::cancellation_type::terminal);
        });
        if (outer_.is_connected()) outer_.assign([race = race_](asio::cancellation_type type) { race->cancel.emit(type); });
    }
    // A scope left without finish() (an exception on the way) gives the
    // caller's cancellation back too.
    ~DeadlineScope() {
        if (finished_) return;
        race_->finished = true;
        race_->cancel.slot().clear();
        if (outer_.is_connected()) outer_.clear();
    }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

    asio::cancellation_slot slot() const noexcept { return race_->cancel.slot(); }
    // The token of a wait under the scope that completes with a tuple:
    // start-guarded (concurrency/start_guard.hpp), its slot bound to the
    // scope's. A race of one operation and the deadline, with no spawn.
    auto tuple_guarded() const noexcept {
        return start_guarded(asio::bind_cancellation_slot(slot(), asio::as_tuple(asio::use_awaitable)));
    }
    // Ends the race once the waits are over: the caller's cancellation is its
    // own again and the timer stops. True when the deadline came first (it
    // cancelled the waits, whatever they returned).
    bool finish() {
        finished_ = true;
        race_->finished = true;
        // What the waits left in the slot refers to them: gone with them.
        race_->cancel.slot().clear();
        if (outer_.is_connected()) outer_.clear();
        timer_.cancel();
        return race_->expired;
    }

private:
    std::shared_ptr<detail::DeadlineRace> race_;
    asio::steady_timer timer_;
    asio::cancellation_slot outer_;
    bool finished_ = false;
};

// The task's result, or nothing when the deadline came first (the task then
// ended cancelled, whatever it returned). An exception that ends the task
// before the deadline goes on to the caller.
template <class T>
asio::awaitable<std::optional<T>> run_until(asio::awaitable<T> task, std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    DeadlineScope scope(ex, deadline, state.slot());
    // The spawn's start is dispatched through blocks that must not fail to
    // be allocated (see start_controlled); a start that fails before that
    // ends the wait with std::bad_alloc.
    if (!asio_internals::stock_dispatch_blocks(detail::kSpawnStartBlock)) throw std::bad_alloc();
    auto [e, value] = co_await asio::co_spawn(ex, std::move(task), scope.tuple_guarded());
    if (scope.finish()) co_return std::nullopt;
    if (e) std::rethrow_exception(e);
    co_return std::optional<T>(std::move(value));
}

}  // namespace tarnwick::concurrency
