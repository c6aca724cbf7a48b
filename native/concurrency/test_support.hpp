// Helpers for the toolkit's tests: run a coroutine to its end on a fresh
// io_context driven by a few threads.
#pragma once

#include "concurrency/latch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::concurrency::testing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `make(io)` as a coroutine (on a strand) on a new io_context with `threads` threads
// and returns its value (rethrowing its exception). The context runs until it
// has no work left; a coroutine still suspended then (an operation that lost
// its completion or its work count) fails the test instead of hanging it.
template <class MakeAwaitable>
auto run_coro(MakeAwaitable make, int threads = 1) {
    asio::io_context io;
    auto fut = asio::co_spawn(asio::make_strand(io), make(io), asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("coroutine still suspended after the context ran dry");
    }
    return fut.get();
}

// Note: `a || b` must run on a strand (or a one-thread context): its
// branches are separate coroutines and cancelling one that is finishing on
// another thread is a data race inside the operator.

// A short timer used as the losing or winning side of a race.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Counts destructions: shows that a cancelled or aborted task's frame was unwound.
struct UnwindCounter {
    std::atomic<int>* count;
    ~UnwindCounter() { count->fetch_add(1); }
};

// A task that gives `value` once `latch` is set, counting its unwinding.
inline asio::awaitable<int> wait_then(Latch& latch, std::atomic<int>& unwound, int value) {
    UnwindCounter g{&unwound};
    co_await latch.async_wait(asio::use_awaitable);
    co_return value;
}

// A task that fails with "boom" after one hop through its executor.
inline asio::awaitable<int> boom() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
}

}  // namespace tarnwick::concurrency::testing
