#include "concurrency/bounded_channel.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/test_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {
// Run as the thread that set it next enters a join, once; empty on every
// other thread.
thread_local std::function<void()> t_entering_join;
}  // namespace

// This binary's pthread_join, which std::thread::join ends in: it runs the
// calling thread's hook, then hands the join on to the next definition (the
// sanitizer's, then the C library's), so a test can order work against the
// moment a teardown starts to wait for a thread.
extern "C" int pthread_join(pthread_t thread, void** result) {
    using Join = int (*)(pthread_t, void**);
    static const Join next = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    if (t_entering_join) std::exchange(t_entering_join, nullptr)();
    return next(thread, result);
}

namespace tarnwick::concurrency {
namespace {

using namespace testing;

// Hands one call off to the pool through its handle, as a handler service
// does for each request: the job finishes the completion on a pool thread.
// Its operation is built as a named value before the await: temporaries
// inside a co_await expression are not safe with this compiler.
asio::awaitable<error_code> hand_off(BlockingPool::Handle pool) {
    auto start = [pool](BlockingPool::Completion<int> done) {
        (void)pool.execute([done = std::move(done)]() mutable { done.finish(1); });
    };
    auto op = pool.async_handoff_until<int>(nullptr, {}, std::move(start), asio::as_tuple(asio::deferred));
    auto [ec, joined] = co_await std::move(op);
    co_return ec;
}

// Keeps handing calls off until the runtime goes; counts itself in as it
// starts and out as its frame is destroyed, run to its end or dropped with
// its context.
asio::awaitable<void> hand_off_until_gone(BlockingPool::Handle pool, std::shared_ptr<std::atomic<int>> started,
                                          std::shared_ptr<std::atomic<int>> ended,
                                          std::shared_ptr<std::atomic<int>> handed) {
    started->fetch_add(1);
    UnwindCounter out{ended.get()};
    for (;;) {
        const error_code ec = co_await hand_off(pool);
        if (ec) co_return;
        handed->fetch_add(1, std::memory_order_relaxed);
    }
}

// The owner lets go of a runtime while every worker is handing calls off to
// its pool (the last outside reference released mid-traffic): the runtime is
// shut down and destroyed by the owner, on the owner's thread, and every
// loop ends with it, over many rounds.
TEST(RuntimeTeardown, OwnerLetsGoWhileWorkersHandCallsOff) {
    for (int round = 0; round < 100; ++round) {
        auto rt = std::make_unique<Runtime>(2);
        auto started = std::make_shared<std::atomic<int>>(0);
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto handed = std::make_shared<std::atomic<int>>(0);
        constexpr int kLoops = 8;
        for (int i = 0; i < kLoops; ++i)
            asio::co_spawn(rt->context(), hand_off_until_gone(rt->handle().pool(), started, ended, handed),
                           asio::detached);
        // Every loop under way first: a task dropped before it began holds
        // nothing of its own to count out.
        while (started->load() < kLoops || handed->load(std::memory_order_relaxed) < 50) std::this_thread::yield();
        rt.reset();
        EXPECT_EQ(ended->load(), kLoops) << "round " << round;
    }
}

// What a thread outside keeps of a runtime refuses everything once the
// runtime is shut down, and keeps nothing of it alive.
TEST(RuntimeTeardown, AHandleOutlivingItsRuntimeRefusesEverything) {
    RuntimeHandle never;
    EXPECT_TRUE(never.never_set());
    EXPECT_TRUE(never.gone());
    EXPECT_EQ(never.block_on(sleep_for(0ms)).error().kind, BlockOnError::Kind::RuntimeGone);

    auto rt = std::make_unique<Runtime>(1);
    RuntimeHandle handle = rt->handle();
    EXPECT_FALSE(handle.gone());
    EXPECT_TRUE(handle.block_on(sleep_for(0ms)).ok());
    EXPECT_TRUE(handle.enter([](asio::io_context&) {}));
    rt.reset();

    EXPECT_FALSE(handle.never_set());
    EXPECT_TRUE(handle.gone());
    EXPECT_EQ(handle.block_on(sleep_for(0ms)).error().kind, BlockOnError::Kind::RuntimeGone);
    bool entered = false;
    EXPECT_FALSE(handle.enter([&](asio::io_context&) { entered = true; }));
    EXPECT_FALSE(entered);
    EXPECT_FALSE(handle.pool().execute([] {}));
    // A hand-off through a pool that is gone completes at once, broken.
    asio::io_context io;
    auto done = asio::co_spawn(io, hand_off(handle.pool()), asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), Errc::runtime_gone);
}

// Jobs of the runtime's own pool that wait on the runtime from outside (a
// wait tied to its teardown, a block_on of work that never ends, a channel
// end tied likewise) do not hold up its teardown, which otherwise would
// wait for their threads for good: each wait ends, as the teardown means it
// to, before the pool's threads are waited for.
TEST(RuntimeTeardown, PoolJobsWaitingOnTheRuntimeEndBeforeItWaitsForThem) {
    auto rt = std::make_unique<Runtime>(2);
    const RuntimeHandle handle = rt->handle();
    auto never = std::make_shared<Latch>();
    auto channel = std::make_shared<BoundedChannel<int>>(1);
    std::atomic<int> waiting{0};
    std::atomic<bool> tie_released{false}, gone{false}, closed{false};
    ASSERT_TRUE(rt->blocking_pool().execute([&, handle] {
        std::mutex m;
        std::condition_variable cv;
        const auto tie = handle.tie_wait([&]() noexcept {
            { std::lock_guard lock(m); }
            cv.notify_all();
        });
        waiting.fetch_add(1);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return tie.released(); });
        tie_released.store(true);
    }));
    ASSERT_TRUE(rt->blocking_pool().execute([&, handle, never] {
        waiting.fetch_add(1);
        auto wait = [](std::shared_ptr<Latch> latch) -> asio::awaitable<void> {
            co_await latch->async_wait(asio::use_awaitable);
        };
        const auto r = handle.block_on(wait(never));
        gone.store(!r && r.error().kind == BlockOnError::Kind::RuntimeGone);
    }));
    ASSERT_TRUE(rt->blocking_pool().execute([&, handle, channel] {
        struct Wake {
            BoundedChannel<int>* channel;
            void operator()() const noexcept { channel->wake_blocked(); }
        };
        const auto tie = handle.tie_wait(Wake{channel.get()});
        waiting.fetch_add(1);
        closed.store(channel->blocking_receive(std::nullopt, &tie.released_flag()).error() == ChannelError::Closed);
    }));
    while (waiting.load() < 3) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // most often blocked by now; either way they must end
    auto torn_down = std::async(std::launch::async, [&] { rt.reset(); });
    if (torn_down.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "the teardown waited for pool threads that wait on the runtime\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    EXPECT_TRUE(tie_released.load());
    EXPECT_TRUE(gone.load());
    EXPECT_TRUE(closed.load());
}

// A thread outside waits on the runtime while the work it waits on holds a
// worker (a handler that still runs and will write into the waiter's frame);
// the runtime is shut down meanwhile. The worker is let go of only as the
// teardown starts to join it, so whatever the wait, it must not return before
// the worker has written and ended: the waiter finds the write done. Were the
// gates closed first, the wait would end while the worker still runs; the
// worker is then held until the waiter has looked, so that the waiter sees
// its frame unwritten, every time.
TEST(RuntimeTeardown, AWaitFromOutsideReturnsOnlyOnceTheWorkItWaitsOnCanNoLongerRun) {
    enum class Wait : std::uint8_t { BlockOn, TiedWait, TiedChannelEnd };
    struct Case {
        const char* name;
        Wait wait;
    } cases[] = {
        {"block_on of the work itself", Wait::BlockOn},
        {"a wait tied to the teardown", Wait::TiedWait},
        {"a channel end tied to the teardown", Wait::TiedChannelEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = std::make_unique<Runtime>(2);
        const RuntimeHandle handle = rt->handle();
        Latch parked, let_go, returned, may_leave;
        // Holds its worker until let go of, then writes into the waiter's frame.
        auto hold_then_write = [&parked, &let_go](int* lent) {
            parked.set();
            let_go.wait();
            *lent = 1;
        };
        int seen = -1;
        bool ended_as_meant = false;
        std::thread waiter([&] {
            int lent = 0;
            if (c.wait == Wait::BlockOn) {
                const auto r = handle.block_on([](auto hold, int* lent) -> asio::awaitable<void> {
                    hold(lent);
                    co_return;
                }(hold_then_write, &lent));
                ended_as_meant = r.ok() || r.error().kind == BlockOnError::Kind::RuntimeGone;
            } else {
                if (!handle.enter([&](asio::io_context& io) {
                        asio::post(io, [&hold_then_write, lent = &lent] { hold_then_write(lent); });
                    })) {
                    ADD_FAILURE() << "the runtime refused the work";
                    parked.set();
                }
                if (c.wait == Wait::TiedWait) {
                    std::mutex m;
                    std::condition_variable cv;
                    const auto tie = handle.tie_wait([&]() noexcept {
                        { std::lock_guard lock(m); }
                        cv.notify_all();
                    });
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return tie.released(); });
                    ended_as_meant = true;
                } else {
                    auto channel = std::make_shared<BoundedChannel<int>>(1);
                    struct Wake {
                        BoundedChannel<int>* channel;
                        void operator()() const noexcept { channel->wake_blocked(); }
                    };
                    const auto tie = handle.tie_wait(Wake{channel.get()});
                    ended_as_meant =
                        channel->blocking_receive(std::nullopt, &tie.released_flag()).error() == ChannelError::Closed;
                }
            }
            seen = lent;
            returned.set();
            may_leave.wait();  // the frame stays while the worker may still write into it
        });
        parked.wait();
        t_entering_join = [&] {
            // The gates closed before this join: the waiter is let go of (or
            // will be) while the worker still runs. It looks first.
            if (handle.gone()) returned.wait();
            let_go.set();
        };
        rt->shutdown();
        t_entering_join = nullptr;
        may_leave.set();
        waiter.join();
        EXPECT_EQ(seen, 1) << "the wait returned while the work it waited on could still run";
        EXPECT_TRUE(ended_as_meant);
        EXPECT_TRUE(handle.gone());
        rt.reset();
    }
}

}  // namespace
}  // namespace tarnwick::concurrency
