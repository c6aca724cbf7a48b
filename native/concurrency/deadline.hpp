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
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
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

    // The deadline (or what stands for it) has come: the waits are cancelled.
    void expire() {
        if (finished || expired) return;
        expired = true;
        cancel.emit(asio::cancellation_type::terminal);
    }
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
            if (!ec) race->expire();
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
    // Ends the waits now, as the deadline would (on the scope's executor): an
    // event the waits are raced against that does not go through them.
    void expire_now() { race_->expire(); }
    // A completion handler (error_code, anything) of another wait, started
    // outside the scope's waits, that ends them as the deadline would when it
    // completes without an error; it runs on the scope's executor, and does
    // nothing once the waits are over.
    auto expiring_handler() {
        return asio::bind_executor(timer_.get_executor(),
                                   [race = std::weak_ptr(race_)](const boost::system::error_code& ec, auto&&...) {
                                       if (auto r = race.lock(); r && !ec) r->expire();
                                   });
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

// Waits once, until `deadline`: `start(token)` starts the wait (an operation
// whose completion has an error_code first) with a start-guarded token that
// the deadline cancels; a cancellation of the caller reaches it the same way.
// The wait's completion, its error_code operation_aborted when the deadline
// came first. A wait that could not start (memory is out) throws
// std::bad_alloc: its caller fails instead of waiting on for good.
template <class Start,
          class Done = typename std::invoke_result_t<Start, decltype(std::declval<const DeadlineScope&>().tuple_guarded())>::value_type>
asio::awaitable<Done> wait_until(std::chrono::steady_clock::time_point deadline, Start start) {
    const auto ex = co_await asio::this_coro::executor;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    DeadlineScope scope(ex, deadline, state.slot());
    auto done = co_await start(scope.tuple_guarded());
    scope.finish();
    if (std::get<0>(done) == asio::error::no_memory) throw std::bad_alloc();
    co_return done;
}

namespace detail {
// run_until's work under the caller's scope, or under one of its own.
template <class T>
asio::awaitable<std::optional<T>> run_under(asio::awaitable<T> task, DeadlineScope* given,
                                            std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::optional<DeadlineScope> own;
    if (given == nullptr) own.emplace(ex, deadline, state.slot());
    DeadlineScope& scope = given ? *given : *own;
    // Its end is delivered in place, in a block held for it (the awaiting
    // coroutine's completion, well under 192 bytes), taken before the start's
    // are stocked: the cache lets a block go that does not fit what it is asked.
    asio_internals::EndBlock end(end_block_size<T>(192));
    // The spawn's start is dispatched through blocks that must not fail to
    // be allocated (see start_controlled); a start that fails before that
    // ends the wait with std::bad_alloc.
    if (!asio_internals::stock_dispatch_blocks(detail::kSpawnStartBlock)) throw std::bad_alloc();
    auto [e, value] = co_await asio::co_spawn(ex, ending_in_place(std::move(task), std::move(end)), scope.tuple_guarded());
    if (scope.finish()) co_return std::nullopt;
    if (e) std::rethrow_exception(e);
    co_return std::optional<T>(std::move(value));
}
}  // namespace detail

// The task's result, or nothing when the deadline came first (the task then
// ended cancelled, whatever it returned). An exception that ends the task
// before the deadline goes on to the caller.
template <class T>
asio::awaitable<std::optional<T>> run_until(asio::awaitable<T> task, std::chrono::steady_clock::time_point deadline) {
    return detail::run_under(std::move(task), nullptr, deadline);
}

// As above, under the caller's scope (made on this coroutine's executor):
// nothing also when the scope's expire_now() came first.
template <class T>
asio::awaitable<std::optional<T>> run_until(asio::awaitable<T> task, DeadlineScope& scope) {
    return detail::run_under(std::move(task), &scope, {});
}

}  // namespace tarnwick::concurrency
