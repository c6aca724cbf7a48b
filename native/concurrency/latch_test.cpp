/*
 * Drives the latch from coroutines and through blocking waits whose deadline is now, which report
 * the flag without sleeping. The cases cover repeated sets, a wait that loses to a timer, a latch
 * destroyed under its waiter, and a set racing a wait.
 */
#include "concurrency/latch.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

TEST(Latch, EveryCurrentAndLaterWaiterCompletes) {
    Latch latch;
    int completed = run_coro(
        [&](asio::io_context& io) -> asio::awaitable<int> {
            std::atomic<int> done{0};
            for (int i = 0; i < 3; ++i) {
                // These detached coroutines refer to done in this frame, so the polling below must
                // reach 3 before it returns.
                asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                    co_await latch.async_wait(asio::use_awaitable);
                    done.fetch_add(1);
                }, asio::detached);
            }
            // Gives the three waits time to park; a late one would still complete.
            co_await sleep_for(1ms);
            EXPECT_TRUE(latch.set());
            EXPECT_FALSE(latch.set());
            co_await latch.async_wait(asio::use_awaitable);  // later waiter
            while (done.load() < 3) co_await sleep_for(1ms);
            co_return done.load();
        },
        2);
    EXPECT_EQ(completed, 3);
    EXPECT_TRUE(latch.is_set());
    EXPECT_TRUE(latch.wait(std::chrono::steady_clock::now()));
}

TEST(Latch, CancelAndCloseWhileWaiting) {
    Latch latch;
    auto winner = run_coro([&](asio::io_context&) -> asio::awaitable<std::size_t> {
        // The timer is the second operand, so its win gives index 1. The losing wait must end on
        // cancellation, or this would hang.
        auto r = co_await (latch.async_wait(asio::use_awaitable) || sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(winner, 1u);
    EXPECT_FALSE(latch.is_set());
    EXPECT_FALSE(latch.wait(std::chrono::steady_clock::now()));

    auto l2 = std::make_unique<Latch>();
    auto ec = run_coro([&](asio::io_context& io) -> asio::awaitable<error_code> {
        // Posted, so the wait can park before the destructor fails it.
        asio::post(io, [&] { l2.reset(); });
        auto [e] = co_await l2->async_wait(asio::as_tuple(asio::use_awaitable));
        co_return e;
    });
    EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST(Latch, StressSetFromOtherThread) {
    for (int round = 0; round < 100; ++round) {
        Latch latch;
        bool ok = run_coro(
            [&](asio::io_context&) -> asio::awaitable<bool> {
                // The set may land before or after the wait parks; a lost wake-up would hang the
                // round.
                std::thread t([&] { latch.set(); });
                co_await latch.async_wait(asio::use_awaitable);
                // The wait can complete while set() is still returning, so the thread is joined
                // before the latch goes.
                t.join();
                co_return latch.is_set();
            },
            2);
        ASSERT_TRUE(ok);
    }
}

}  // namespace
}  // namespace tarnwick::concurrency
