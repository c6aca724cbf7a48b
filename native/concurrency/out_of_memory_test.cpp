// Memory that runs out under the toolkit: every allocation of a spawn, of a
// pool's thread start and of a pool job made to fail in turn. Each failure
// ends only what it hit (the spawn, the job); the set and the pool go on
// working, and nothing waits for ever. A deadlock fails the run by a guard
// time instead of hanging it.
#include "base/test_allocation_failure.hpp"
#include "concurrency/blocking_pool.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/serial_context.hpp"
#include "concurrency/task_set.hpp"
#include "concurrency/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::concurrency {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace alloc = testing_alloc;

// A deadlock shows as a hang: the guard turns it into a failure.
constexpr auto kGuard = 60s;

// Each allocation fails alone: Asio unwinds a coroutine whose start failed
// by posting its frames' release, and ends the process when that fails too.

asio::awaitable<void> count_run(std::atomic<int>* ran) {
    ran->fetch_add(1);
    co_return;
}

// A spawn that runs out of memory throws to its caller and leaves the set as
// it was: no entry, no end to join, the lock free; the next spawn runs.
TEST(OutOfMemory, ASpawnThatFailsLeavesTheTaskSetAsItWas) {
    alloc::within(kGuard, "task set spawn", [] {
        {
            asio::io_context io;
            // Run by one thread, as a runtime's contexts are: tasks need no
            // strand (whose making Asio does not undo soundly when memory
            // runs out part-way).
            mark_single_threaded(io);
            TaskSet set(io.get_executor());
            std::atomic<int> ran{0};
            int spawned = 0;
            for (std::size_t pass = 0;; ++pass) {
                auto task = count_run(&ran);  // its frame made before memory runs out
                bool threw = false;
                alloc::arm(pass, 1);
                try {
                    set.spawn(std::move(task));
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                const bool hit = alloc::failed() > 0;
                alloc::disarm();
                if (!threw) ++spawned;
                io.restart();
                io.run();
                EXPECT_EQ(ran.load(), spawned) << "pass " << pass;
                EXPECT_TRUE(set.empty()) << "pass " << pass;
                EXPECT_FALSE(set.try_join_next()) << "pass " << pass;
                if (!hit) break;  // the spawn made fewer allocations than `pass`
                EXPECT_TRUE(threw) << "pass " << pass;
            }
            set.spawn(count_run(&ran));
            io.restart();
            io.run();
            EXPECT_EQ(ran.load(), spawned + 1);
        }
    });
}

// The start of a pool thread that runs out of memory refuses or queues the
// job, or throws to the caller without queueing it; the pool then runs the
// next job and shuts down.
TEST(OutOfMemory, AThreadStartThatFailsLeavesThePoolWorking) {
    alloc::within(kGuard, "pool thread start", [] {
        {
            for (std::size_t pass = 0;; ++pass) {
                BlockingPool pool(4);
                auto ran = std::make_shared<std::atomic<int>>(0);
                BlockingPool::Job job([ran] { ran->fetch_add(1); });  // made before memory runs out
                bool queued = false;
                bool threw = false;
                alloc::arm(pass, 1);
                try {
                    queued = pool.execute(std::move(job));
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                const bool hit = alloc::failed() > 0;
                alloc::disarm();
                auto next = std::make_shared<Latch>();
                EXPECT_TRUE(pool.execute([next] { next->set(); })) << "pass " << pass;
                next->wait();
                EXPECT_TRUE(pool.shutdown()) << "pass " << pass;
                EXPECT_EQ(ran->load(), queued ? 1 : 0) << "pass " << pass << (threw ? " (threw)" : "");
                EXPECT_EQ(pool.thread_count(), 0u);
                if (!hit) break;
            }
        }
    });
}

// A pool job that runs out of memory ends alone: an awaited job's await gets
// the failure, a job queued without an await is dropped; the thread, the
// pool and the process go on.
TEST(OutOfMemory, AJobThatFailsEndsAloneAndThePoolGoesOn) {
    alloc::within(kGuard, "pool job", [] {
        BlockingPool pool(1);  // one thread: the next job runs where the failure was
        auto allocating_job = [] {
            alloc::arm(0, 1);
            std::string grown(4096, 'x');  // fails
            alloc::disarm();
            return grown.size();
        };
        auto failed = std::make_shared<Latch>();
        ASSERT_TRUE(pool.execute([failed, allocating_job] {
            struct SetOnExit {
                Latch& l;
                ~SetOnExit() { l.set(); }
            } on_exit{*failed};
            allocating_job();
        }));
        failed->wait();
        auto out = run_coro([&](asio::io_context&) -> asio::awaitable<std::vector<std::string>> {
            auto r = co_await pool.async_run(allocating_job, asio::use_awaitable);
            auto after = co_await pool.async_run([] { return std::string("after"); }, asio::use_awaitable);
            co_return std::vector<std::string>{r ? "no failure" : r.error().display(), after ? *after : "failed"};
        });
        EXPECT_EQ(out, (std::vector<std::string>{"task panicked: std::bad_alloc", "after"}));
        EXPECT_EQ(pool.thread_count(), 1u);
        EXPECT_TRUE(pool.shutdown());
    });
}

}  // namespace
}  // namespace tarnwick::concurrency
