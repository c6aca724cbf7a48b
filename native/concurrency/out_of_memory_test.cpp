// Memory that runs out under the toolkit: every allocation of a spawn, of a
// pool's thread start and of a pool job made to fail in turn. Each failure
// ends only what it hit (the spawn, the job); the set and the pool go on
// working, and nothing waits for ever. A deadlock fails the run by a guard
// time instead of hanging it.
#include "base/test_allocation_failure.hpp"
#include "concurrency/block_on.hpp"
#include "concurrency/blocking_pool.hpp"
#include "concurrency/context_inbox.hpp"
#include "concurrency/executor_event.hpp"
#include "concurrency/bounded_channel.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/notifier.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/serial_context.hpp"
#include "concurrency/start_guard.hpp"
#include "concurrency/task_set.hpp"
#include "concurrency/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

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

// Runs `ctx` until it has nothing left to do; true when a failure to
// allocate escaped its run (a start that dropped its handler).
bool run_through_failures(asio::io_context& ctx) {
    bool threw = false;
    for (;;) {
        try {
            ctx.run();
            return threw;
        } catch (const std::bad_alloc&) {
            threw = true;
            ctx.restart();
        }
    }
}

// A start-guarded wait whose operation took its handler before memory ran
// out (a composed write whose send could not be allocated) still ends the
// coroutine that awaits it, with no_memory: the coroutine is neither dropped
// nor unwound unfinished. Every allocation from the wait's start on fails in
// turn, each on a fresh event loop (whose cache of freed blocks is empty).
TEST(OutOfMemory, AGuardedWaitThatFailsAfterTakingItsHandlerStillEndsItsCoroutine) {
    alloc::within(kGuard, "guarded write", [] {
        std::size_t pass = 0;
        for (;; ++pass) {
            ASSERT_LT(pass, 1000u);
            asio::io_context ctx;
            asio::local::stream_protocol::socket a(ctx);
            asio::local::stream_protocol::socket b(ctx);
            asio::local::connect_pair(a, b);
            std::optional<boost::system::error_code> result;
            std::size_t failed = 0;
            bool ended = false;
            asio::co_spawn(
                ctx,
                [&]() -> asio::awaitable<void> {
                    static constexpr char kMessage[] = "hello";
                    alloc::arm(pass, 1);
                    try {
                        auto [ec, n] = co_await asio::async_write(a, asio::buffer(kMessage, 5), awaitable_tuple_guarded);
                        result = ec;
                    } catch (const std::bad_alloc&) {
                        result = asio::error::no_memory;  // the wait itself could not be made
                    }
                    failed = alloc::failed();
                    alloc::disarm();
                },
                [&](const std::exception_ptr&) { ended = true; });
            const bool threw = run_through_failures(ctx);
            EXPECT_FALSE(threw) << "pass " << pass;
            EXPECT_TRUE(ended) << "pass " << pass;
            ASSERT_TRUE(result) << "pass " << pass;
            EXPECT_TRUE(!*result || *result == asio::error::no_memory) << "pass " << pass << ": " << result->message();
            if (failed == 0) break;
        }
        EXPECT_GT(pass, 1u);  // the sweep went through the frame and the send
    });
}

// An event's wait that memory is too short to start (its parked handler's
// cancellation hook, its deadline's timer) ends the coroutine that waits,
// which learns of it as std::bad_alloc from woke(); otherwise the wait ends
// at the notify. Every allocation from the wait's start on fails in turn.
TEST(OutOfMemory, AnEventWaitThatCannotStartEndsItsCoroutine) {
    alloc::within(kGuard, "event wait", [] {
        for (const bool with_deadline : {false, true}) {
            std::size_t pass = 0;
            for (;; ++pass) {
                ASSERT_LT(pass, 1000u);
                asio::io_context ctx;
                const asio::any_io_executor ex = ctx.get_executor();  // outlives the event
                ExecutorEvent event(ex);
                asio::cancellation_signal cancel;
                std::string outcome;
                std::size_t failed = 0;
                bool ended = false;
                asio::co_spawn(
                    ctx,
                    [&]() -> asio::awaitable<void> {
                        std::optional<ExecutorEvent::Clock::time_point> deadline;
                        if (with_deadline) deadline = ExecutorEvent::Clock::now() + 60s;
                        alloc::arm(pass, 1);
                        try {
                            auto [ec] = co_await event.wait_op(deadline);
                            event.woke((co_await asio::this_coro::cancellation_state).cancelled(), ec);
                            outcome = "woke";
                        } catch (const std::bad_alloc&) {
                            outcome = "no memory";
                        }
                        failed = alloc::failed();
                        alloc::disarm();
                    },
                    asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr&) { ended = true; }));
                asio::post(ctx, [&] { event.notify(); });
                const bool threw = run_through_failures(ctx);
                const std::string where = std::string(with_deadline ? "deadline" : "parked") + ", pass " +
                                          std::to_string(pass);
                EXPECT_FALSE(threw) << where;
                EXPECT_TRUE(ended) << where;
                EXPECT_TRUE(outcome == "woke" || outcome == "no memory") << where << ": " << outcome;
                if (failed == 0) break;
            }
            EXPECT_GT(pass, 0u);
        }
    });
}

// A spawn made on an event loop's thread (as the accept loop spawns a
// connection's task) while every allocation from some point on fails: the
// spawn throws to its caller or its task runs; the process goes on either
// way. The task's start is dispatched through blocks of the spawning
// thread's caches, onto its own context or queued to another one; a start
// that cannot be allocated there drops the task, and Asio's unwinding of it
// then needs memory too.
TEST(OutOfMemory, ASpawnOnAnEventLoopWhileMemoryIsOutEndsOnlyThatSpawn) {
    alloc::within(kGuard, "spawn on an event loop", [] {
        for (const bool elsewhere : {false, true}) {
            std::size_t pass = 0;
            for (;; ++pass) {
                ASSERT_LT(pass, 1000u);
                asio::io_context loop;    // the spawning thread's context (fresh caches)
                asio::io_context target;  // the task's, when it runs elsewhere
                mark_single_threaded(loop);
                mark_single_threaded(target);
                std::atomic<int> ran{0};
                bool threw = false;
                std::size_t failed = 0;
                {
                    TaskSet set(elsewhere ? target.get_executor() : loop.get_executor());
                    // Pending waits hold the blocks that the loop's thread had
                    // cached, as a busy loop's do: what the spawn queues must
                    // come from the heap.
                    std::vector<asio::steady_timer> waits;
                    for (int i = 0; i < 4; ++i) waits.emplace_back(loop, 1h);
                    asio::post(loop, [&] {
                        for (auto& w : waits) w.async_wait([](const boost::system::error_code&) {});
                        auto task = count_run(&ran);  // its frame made before memory runs out
                        alloc::arm(pass, std::size_t(-1));
                        try {
                            set.spawn(std::move(task));
                        } catch (const std::bad_alloc&) {
                            threw = true;
                        }
                        failed = alloc::failed();
                        alloc::disarm();
                        for (auto& w : waits) w.cancel();
                    });
                    const std::string where =
                        std::string(elsewhere ? "elsewhere" : "same loop") + ", pass " + std::to_string(pass);
                    EXPECT_FALSE(run_through_failures(loop)) << where;
                    EXPECT_FALSE(run_through_failures(target)) << where;
                    EXPECT_EQ(ran.load(), threw ? 0 : 1) << where;
                    EXPECT_TRUE(set.empty()) << where;
                }
                if (failed == 0) break;
            }
            EXPECT_GT(pass, 1u);
        }
    });
}

// A task whose own operations take the blocks its thread had cached, and
// that ends without having waited (as one that fails as it begins does).
asio::awaitable<int> seven_after_a_post(std::atomic<int>* posted) {
    asio::post(co_await asio::this_coro::executor, [posted] { posted->fetch_add(1); });
    co_return 7;
}

// Such a task, spawned while memory is out, delivers its end (its value, or
// the failure that ended it) where it ends: a post of the end would need the
// heap, and one that fails there unwinds the task through another post, whose
// failure ends the process.
TEST(OutOfMemory, ATaskThatEndsWithoutWaitingDeliversItsEndWhileMemoryIsOut) {
    alloc::within(kGuard, "a task's end", [] {
        std::size_t pass = 0;
        for (;; ++pass) {
            ASSERT_LT(pass, 1000u);
            asio::io_context loop;
            mark_single_threaded(loop);
            std::atomic<int> posted{0};
            std::optional<JoinHandle<int>> handle;
            std::size_t failed = 0;
            std::vector<asio::steady_timer> waits;  // hold the blocks the loop's thread had cached
            for (int i = 0; i < 4; ++i) waits.emplace_back(loop, 1h);
            asio::post(loop, [&] {
                for (auto& w : waits) w.async_wait([](const boost::system::error_code&) {});
                auto task = seven_after_a_post(&posted);  // its frame made before memory runs out
                alloc::arm(pass, std::size_t(-1));
                try {
                    handle.emplace(spawn(loop.get_executor(), std::move(task)));
                } catch (const std::bad_alloc&) {
                }
                failed = alloc::failed();
                alloc::disarm();
                for (auto& w : waits) w.cancel();
            });
            const std::string where = "pass " + std::to_string(pass);
            EXPECT_FALSE(run_through_failures(loop)) << where;
            if (handle) {
                EXPECT_TRUE(handle->is_finished()) << where;
            }
            if (failed == 0) {
                ASSERT_TRUE(handle);
                EXPECT_EQ(posted.load(), 1);
                break;
            }
        }
        EXPECT_GT(pass, 2u);
    });
}

asio::awaitable<int> seven() { co_return 7; }

// A block_on whose start runs out of memory on the calling thread fails its
// caller, by its result or by std::bad_alloc before it waits: its coroutine is
// started on the context's thread, not run and unwound on the caller's (an
// unwinding that needs memory too, and ends the process without it), and a
// wait it leaves is unlinked from the context's gate first (the runtime's
// shutdown, which closes the gate, would otherwise touch a wait that is
// gone). The runtime serves the next one.
TEST(OutOfMemory, ABlockOnThatCannotStartFailsItsCaller) {
    alloc::within(kGuard, "block_on start", [] {
        Runtime rt(1);
        std::size_t pass = 0;
        for (;; ++pass) {
            ASSERT_LT(pass, 1000u);
            asio::awaitable<int> task = seven();
            alloc::arm(pass, 1);
            std::optional<Result<int, BlockOnError>> r;
            try {
                r.emplace(rt.block_on(std::move(task)));
            } catch (const std::bad_alloc&) {
            }
            const std::size_t failed = alloc::failed();
            alloc::disarm();
            if (r) {
                EXPECT_TRUE(*r ? r->value() == 7 : r->error().out_of_memory()) << "pass " << pass;
            }
            if (failed == 0) break;
        }
        EXPECT_GT(pass, 1u);
        EXPECT_EQ(rt.block_on(seven()).value(), 7);
        rt.shutdown();
    });
}

// A wait parked on a primitive is woken from another thread (a notification
// from a handler thread, a close in a destructor) while that thread has no
// memory left: the wake neither throws nor is lost, on a context's own
// executor and on a strand, and each woken coroutine ends as it would have.
TEST(OutOfMemory, AWakeFromAnotherThreadShortOfMemoryReachesEveryParkedWait) {
    struct Primitives {
        Notifier notifier;
        Latch latch;
        BoundedChannel<int> channel{1};
    };
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(Primitives&)> wait;
        std::function<void(Primitives&)> wake;
    };
    const std::vector<Case> cases = {
        {"notifier",
         [](Primitives& p) -> asio::awaitable<void> {
             auto [ec] = co_await p.notifier.async_wait_changed(p.notifier.generation(), asio::as_tuple(asio::use_awaitable));
             EXPECT_FALSE(ec);
         },
         [](Primitives& p) { p.notifier.notify_all(); }},
        {"latch",
         [](Primitives& p) -> asio::awaitable<void> {
             auto [ec] = co_await p.latch.async_wait(asio::as_tuple(asio::use_awaitable));
             EXPECT_FALSE(ec);
         },
         [](Primitives& p) { p.latch.set(); }},
        {"channel close",
         [](Primitives& p) -> asio::awaitable<void> {
             auto [ec, item] = co_await p.channel.async_receive(asio::as_tuple(asio::use_awaitable));
             EXPECT_EQ(ec, Errc::closed);
         },
         [](Primitives& p) { p.channel.close(); }},
        {"notifier dropped",
         [](Primitives& p) -> asio::awaitable<void> {
             auto [ec] = co_await p.notifier.async_wait_changed(p.notifier.generation(), asio::as_tuple(asio::use_awaitable));
             EXPECT_EQ(ec, asio::error::operation_aborted);
         },
         [](Primitives& p) { p.notifier.~Notifier(); new (&p.notifier) Notifier(); }},
    };
    alloc::within(kGuard, "wakes short of memory", [&] {
        for (const bool on_strand : {false, true}) {
            for (const Case& c : cases) {
                const std::string where = std::string(c.name) + (on_strand ? " on a strand" : " on the context");
                asio::io_context ctx;
                asio::any_io_executor ex = ctx.get_executor();
                if (on_strand) ex = asio::make_strand(ctx);
                Primitives p;
                constexpr int kWaits = 3;
                int ended = 0;
                for (int i = 0; i < kWaits; ++i) {
                    asio::co_spawn(ex, c.wait(p), [&](const std::exception_ptr& e) {
                        EXPECT_FALSE(e) << where;
                        ++ended;
                    });
                }
                ctx.poll();  // every wait parks
                ASSERT_EQ(ended, 0) << where;
                alloc::arm(0, SIZE_MAX);
                try {
                    c.wake(p);
                } catch (const std::bad_alloc&) {
                    ADD_FAILURE() << where << ": the wake threw";
                }
                alloc::disarm();
                ctx.restart();
                ctx.run();
                EXPECT_EQ(ended, kWaits) << where;
            }
        }
    });
}

// A job queued while the last thread is on its way out (its job ended the
// thread, or it runs the thread-exit hook) still runs: a new thread takes it,
// or, when memory has run out and none can be started, the leaving thread
// stays for it.
std::promise<void>* g_in_exit_hook = nullptr;
std::shared_future<void> g_leave_exit_hook;
bool g_memory_out_after_exit_hook = false;

TEST(BlockingPool, JobQueuedWhileTheLastThreadLeavesStillRuns) {
    alloc::within(kGuard, "a job queued as the last thread leaves", [] {
        for (const bool memory_out : {false, true}) {
            std::promise<void> in_hook;
            std::promise<void> leave;
            g_in_exit_hook = &in_hook;
            g_leave_exit_hook = leave.get_future().share();
            g_memory_out_after_exit_hook = memory_out;
            BlockingPool::set_thread_exit_hook([] {
                if (auto* p = std::exchange(g_in_exit_hook, nullptr)) {
                    p->set_value();
                    g_leave_exit_hook.wait();
                    if (g_memory_out_after_exit_hook) alloc::arm(0, SIZE_MAX);  // this thread starts none
                }
            });
            {
                BlockingPool pool(1, std::chrono::milliseconds(1));
                ASSERT_TRUE(pool.execute([] {}));
                in_hook.get_future().wait();  // the idle thread is retiring
                std::promise<void> ran;
                ASSERT_TRUE(pool.execute([&ran] {
                    alloc::disarm();
                    ran.set_value();
                }));
                leave.set_value();
                ran.get_future().wait();  // a hang here is the fault
                EXPECT_TRUE(pool.shutdown());
            }
            BlockingPool::set_thread_exit_hook(nullptr);
        }
    });
}

// Completions handed to a context's inbox from a thread with no memory left:
// the drain of the batch is still posted, so neither the first completion nor
// any pushed after it waits for good; the drain's room serves the next batch.
TEST(OutOfMemory, AnInboxPushedShortOfMemoryStillDrains) {
    struct Counted final : ContextInbox::Item {
        int* ran = nullptr;
        void deliver() override { ++*ran; }
        void discard() override {}
    };
    asio::io_context ctx;
    ContextInbox& inbox = ContextInbox::of(ctx);
    int ran = 0;
    Counted first, second;
    first.ran = second.ran = &ran;
    for (int batch = 1; batch <= 2; ++batch) {
        bool threw = false;
        std::thread([&] {
            alloc::arm(0, SIZE_MAX);
            try {
                inbox.push(first);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            alloc::disarm();
            inbox.push(second);
        }).join();
        EXPECT_FALSE(threw) << "batch " << batch;
        ctx.restart();
        ctx.run();
        EXPECT_EQ(ran, 2 * batch) << "batch " << batch;
    }
}

}  // namespace
}  // namespace tarnwick::concurrency
