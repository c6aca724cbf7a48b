/*
 * Checks block_on both through Runtime and on a bare io_context: results and failures, refusal on
 * worker threads, and waits cut short by teardown. The teardown cases first wait on a latch set
 * inside the coroutine, so that they break a wait already under way and not one that never
 * started. Outcomes found on other threads come back through promises or an atomic counter.
 */
#include "concurrency/block_on.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <stdexcept>

namespace tarnwick::concurrency {
namespace {

using namespace testing;
using K = BlockOnError::Kind;

asio::awaitable<int> add_later(int a, int b) {
    // Even a zero sleep suspends, so the sum is delivered by a later resumption on the runtime and
    // not in the coroutine's first run.
    co_await sleep_for(0ms);
    co_return a + b;
}

TEST(BlockOn, ValuesVoidAndFailures) {
    Runtime rt(2);
    auto v = rt.block_on(add_later(2, 3));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 5);
    EXPECT_TRUE(rt.block_on([]() -> asio::awaitable<void> { co_await sleep_for(0ms); }()).ok());
    auto bad = rt.block_on([]() -> asio::awaitable<int> {
        co_await sleep_for(0ms);
        throw std::runtime_error("boom");
    }());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, K::Failed);
    EXPECT_EQ(bad.error().display(), "task failed: boom");
}

// The text of a failure is the waiter's own. The runtime may let the
// exception go after the waiter has returned (as Asio's frames may; here a
// timer on the task's strand keeps it 100 ms longer), ordered only by the
// exception's count inside the C++ runtime, which ThreadSanitizer cannot
// see: a waiter that read the exception itself would be reported.
TEST(BlockOn, AFailureTextOutlivesTheException) {
    Runtime rt(2);
    auto dropped = std::make_shared<Latch>();
    {
        auto bad = rt.block_on([dropped]() -> asio::awaitable<int> {
            std::exception_ptr thrown;
            try {
                throw std::runtime_error("held on by the runtime");
            } catch (...) {
                thrown = std::current_exception();
            }
            const auto strand = co_await asio::this_coro::executor;
            auto later = std::make_shared<asio::steady_timer>(strand, 100ms);
            // The handler owns the timer, since destroying the timer would cancel the wait, and
            // holds a second reference to the exception, which it drops before it sets the latch.
            later->async_wait(asio::bind_executor(strand, [later, held = thrown, dropped](auto) mutable {
                held = nullptr;
                dropped->set();
            }));
            std::rethrow_exception(thrown);
            co_return 0;
        }());
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().display(), "task failed: held on by the runtime");
    }
    // Waits until the handler has let the exception go, well after block_on returned, before the
    // runtime is destroyed.
    dropped->wait();
}

TEST(BlockOn, RefusesWorkersButServesBlockingPoolThreads) {
    Runtime rt(1);
    std::promise<std::string> on_worker;
    // With a single worker, a wait allowed here would block the only thread able to run add_later.
    asio::post(rt.context(), [&] { on_worker.set_value(rt.block_on(add_later(1, 1)).error().display()); });
    EXPECT_EQ(on_worker.get_future().get(), "cannot block on a runtime worker thread");

    // Awaiting async_run suspends the outer task and leaves the one worker free, so the pool
    // thread's nested block_on can complete with 20 + 22 = 42.
    auto from_pool = rt.block_on(rt.blocking_pool().async_run([&] { return *rt.block_on(add_later(20, 22)); },
                                                              asio::use_awaitable));
    ASSERT_TRUE(from_pool.ok());
    EXPECT_EQ(**from_pool, 42);
    // The mark is thread-local, so blocking on a runtime does not turn the calling thread into a
    // worker.
    EXPECT_FALSE(on_runtime_worker());
}

TEST(BlockOn, TeardownBreaksTheWaitAndRefusesLaterOnes) {
    auto never = std::make_shared<Latch>(), parked = std::make_shared<Latch>();
    std::optional<Runtime> rt(std::in_place, 2);
    std::promise<K> blocked;
    std::thread waiter([&] {
        blocked.set_value(rt->block_on([never, parked]() -> asio::awaitable<void> {
            parked->set();
            co_await never->async_wait(asio::use_awaitable);
        }()).error().kind);
    });
    parked->wait();
    // Must come before the join: the latch never is still unset, so only the shutdown can end the
    // waiter's block_on.
    rt->shutdown();
    waiter.join();
    EXPECT_EQ(blocked.get_future().get(), K::RuntimeGone);
    EXPECT_EQ(rt->block_on(add_later(1, 2)).error().kind, K::RuntimeGone);
    // Release the parked coroutine before its runtime goes (it completes into
    // the stopped context, whose destruction then frees it).
    never->set();
    rt.reset();
}

TEST(BlockOn, DestroyedContextBreaksTheWait) {
    // Declared outside the block because the waiter returns only once the context is being
    // destroyed, and is joined after that.
    std::promise<K> result;
    std::thread waiter;
    {
        asio::io_context ctx;
        // Keeps run() from returning before the waiter has posted its work.
        auto guard = asio::make_work_guard(ctx);
        std::thread runner([&] {
            RuntimeWorkerScope scope;
            ctx.run();
        });
        Latch parked;
        waiter = std::thread([&] {
            result.set_value(block_on(ctx, [&]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                parked.set();
                co_await t.async_wait(asio::use_awaitable);
            }()).error().kind);
        });
        parked.wait();
        // The runner has to be stopped and joined before the context is destroyed; the one-hour
        // timer is still pending then, so the wait cannot end by itself.
        ctx.stop();
        runner.join();
    }  // the context's destruction breaks the wait
    waiter.join();
    EXPECT_EQ(result.get_future().get(), K::RuntimeGone);
}

TEST(BlockOn, StressManyForeignThreads) {
    constexpr int kThreads = 4, kEach = 50;
    Runtime rt(2);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = rt.block_on(add_later(t, i));
                // The sum depends on both the thread and the round, so most results delivered to
                // the wrong waiter would show up: thread 3 in round 49 expects 52.
                if (r.ok() && *r == t + i) right.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    // All 4 * 50 = 200 calls must succeed with their own sum; a failed call is simply not counted.
    EXPECT_EQ(right.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tarnwick::concurrency
