/*
 * Drives AsyncSemaphore through queueing, cancellation, closing and contention. The coroutine
 * cases run inside run_coro, which hands back the coroutine's result for checking afterwards.
 * Acquires use as_tuple where an error is wanted as a value. A recurring check is that available()
 * ends at the count the semaphore was built with, since a leaked permit would leave it lower.
 */
#include "concurrency/async_semaphore.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
    // Waiters 1 and 4 give up while queued (one inside the queue, one at its
    // end); the others are still served in arrival order.
    AsyncSemaphore sem(1);
    // These outlive the coroutines on purpose: each queued acquire is bound to a slot that belongs
    // to one of these signals.
    std::array<asio::cancellation_signal, 5> cancel;
    std::vector<int> aborted;
    auto order = run_coro([&](asio::io_context& io) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        auto first = co_await sem.async_acquire(asio::use_awaitable);
        for (int id = 0; id < 5; ++id) {
            asio::co_spawn(io, [&, id]() -> asio::awaitable<void> {
                auto [ec, p] = co_await sem.async_acquire(
                    asio::bind_cancellation_slot(cancel[id].slot(), asio::as_tuple(asio::use_awaitable)));
                if (ec) {
                    aborted.push_back(id);
                    co_return;
                }
                got.push_back(id);
                co_await sleep_for(1ms);
            }, asio::detached);
        }
        // Gives the five coroutines time to queue behind first before two of them are cancelled.
        co_await sleep_for(1ms);
        EXPECT_FALSE(sem.try_acquire().has_value());  // nobody jumps the queue
        cancel[1].emit(asio::cancellation_type::terminal);
        cancel[4].emit(asio::cancellation_type::terminal);
        // Starts the chain: with 1 and 4 gone the permit passes to 0, 2 and 3, each handing it on
        // when its coroutine ends and p is destroyed.
        first.release();
        while (got.size() + aborted.size() < 5) co_await sleep_for(1ms);
        co_return got;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(aborted, (std::vector<int>{1, 4}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, CancelledAcquireTakesNothing) {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.has_value());
    auto winner = run_coro([&](asio::io_context&) -> asio::awaitable<std::size_t> {
        // The only permit is held, so the timer wins and the index is 1; the losing acquire is
        // cancelled while still queued.
        auto r = co_await (sem.async_acquire(asio::use_awaitable) || sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(winner, 1u);
    held->release();
    // A cancelled waiter left in the queue would have swallowed the released permit, and this
    // would read 0.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(sem.try_acquire().has_value());
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquires) {
    AsyncSemaphore sem(0);
    auto codes = run_coro([&](asio::io_context& io) -> asio::awaitable<std::vector<error_code>> {
        // Posted rather than called, so that the first acquire can already be parked when the
        // close arrives; the second then takes the early closed branch of async_acquire.
        asio::post(io, [&] { sem.close(); });
        auto [e1, p1] = co_await sem.async_acquire(asio::as_tuple(asio::use_awaitable));
        auto [e2, p2] = co_await sem.async_acquire(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(p1);
        EXPECT_FALSE(p2);
        co_return std::vector<error_code>{e1, e2};
    });
    EXPECT_EQ(codes, (std::vector<error_code>{Errc::closed, Errc::closed}));
    EXPECT_TRUE(sem.is_closed());
    EXPECT_FALSE(sem.try_acquire().has_value());
    EXPECT_EQ(error_code(Errc::closed).message(), "closed");
}

TEST(AsyncSemaphore, PermitOutlivesSemaphoreAndReturnsFromAnyThread) {
    std::optional<AsyncSemaphore::Permit> p;
    {
        AsyncSemaphore sem(1);
        p = sem.try_acquire();
        ASSERT_TRUE(p.has_value());
    }
    std::thread([&] { p.reset(); }).join();  // returns into a closed semaphore's state: no crash
    SUCCEED();
}

// Many acquirers, some racing a zero timer, on two threads: at most `limit`
// holders at any time, and every permit comes back.
TEST(AsyncSemaphore, StressBoundedHoldersNoLostPermit) {
    constexpr int kTasks = 16, kRounds = 50, kLimit = 2;
    AsyncSemaphore sem(kLimit);
    std::atomic<int> holders{0}, max_holders{0}, acquired{0};
    run_coro(
        [&](asio::io_context& io) -> asio::awaitable<int> {
            // Lives in this coroutine's frame and is used by the tasks by reference, so the frame
            // must stay until all of them have counted themselves.
            std::atomic<int> finished{0};
            for (int t = 0; t < kTasks; ++t) {
                // A strand per task keeps the two sides of its race from running at the same time
                // on different threads.
                asio::co_spawn(asio::make_strand(io), [&, t]() -> asio::awaitable<void> {
                    for (int r = 0; r < kRounds; ++r) {
                        std::optional<AsyncSemaphore::Permit> permit;
                        // Picks 267 of the 800 rounds to race the timer; the other 533 wait until
                        // they get a permit.
                        if ((t + r) % 3 == 0) {
                            auto res = co_await (sem.async_acquire(asio::use_awaitable) || sleep_for(0ms));
                            if (res.index() == 0) permit = std::move(std::get<0>(res));
                        } else {
                            permit = co_await sem.async_acquire(asio::use_awaitable);
                        }
                        if (!permit) continue;
                        int now = holders.fetch_add(1) + 1;
                        int prev = max_holders.load();
                        // Raises the maximum without a lock: a failed exchange reloads prev, and
                        // the loop ends once prev is at least now.
                        while (now > prev && !max_holders.compare_exchange_weak(prev, now)) {}
                        acquired.fetch_add(1);
                        // Suspends while holding the permit, so that other tasks get a chance to
                        // overlap with this one.
                        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        // Counted down before the permit goes back at the end of the round; the
                        // other way round, a new holder could be counted first and push the
                        // maximum to 3.
                        holders.fetch_sub(1);
                    }
                    finished.fetch_add(1);
                }, asio::detached);
            }
            while (finished.load() < kTasks) co_await sleep_for(1ms);
            co_return 0;
        },
        3);
    EXPECT_LE(max_holders.load(), kLimit);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_EQ(sem.available(), std::size_t{kLimit});
}

}  // namespace
}  // namespace tarnwick::concurrency
