// A task raced against a deadline with one spawned child and one timer: the
// cheap form of `task || timer`, which spawns both branches and a parallel
// group on every call. At the deadline the task is cancelled (terminal) and
// its end awaited; a cancellation of the caller reaches the task the same way.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::concurrency {

namespace asio = boost::asio;

namespace detail {
// Outlives the race: the timer's handler may run after the caller went on.
struct DeadlineRace {
    asio::cancellation_signal cancel;  // the task's
    bool expired = false;
};
}  // namespace detail

// The task's result, or nothing when the deadline came first (the task then
// ended cancelled, whatever it returned). An exception that ends the task
// before the deadline goes on to the caller.
template <class T>
asio::awaitable<std::optional<T>> run_until(asio::awaitable<T> task, std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<detail::DeadlineRace>();
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([race](const boost::system::error_code& ec) {
        if (ec) return;
        race->expired = true;
        race->cancel.emit(asio::cancellation_type::terminal);
    });
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    if (outer.is_connected()) outer.assign([race](asio::cancellation_type type) { race->cancel.emit(type); });
    auto [e, value] = co_await asio::co_spawn(
        ex, std::move(task), asio::bind_cancellation_slot(race->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (outer.is_connected()) outer.clear();
    timer.cancel();
    if (race->expired) co_return std::nullopt;
    if (e) std::rethrow_exception(e);
    co_return std::optional<T>(std::move(value));
}

}  // namespace tarnwick::concurrency
