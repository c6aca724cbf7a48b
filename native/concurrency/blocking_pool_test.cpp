#include "concurrency/blocking_pool.hpp"
#include "base/test_threads.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/test_support.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <utility>
#include <stdexcept>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

TEST(BlockingPool, ValuesAndPanics) {
    BlockingPool pool;
    auto out = run_coro([&](asio::io_context&) -> asio::awaitable<std::vector<std::string>> {
        auto v = co_await pool.async_run([] { return std::string("done"); }, asio::use_awaitable);
        auto p = co_await pool.async_run([]() -> int { throw std::runtime_error("boom"); }, asio::use_awaitable);
        auto unit = co_await pool.async_run([] {}, asio::use_awaitable);
        EXPECT_TRUE(unit.ok());
        co_return std::vector<std::string>{*v, p.error().display()};
    });
    EXPECT_EQ(out, (std::vector<std::string>{"done", "task panicked: boom"}));
}

TEST(BlockingPool, CancelledAwaitCompletesAtOnceAndDropsTheLateResult) {
    BlockingPool pool;
    auto release = std::make_shared<Latch>(), started = std::make_shared<Latch>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto winner = run_coro([&](asio::io_context&) -> asio::awaitable<std::size_t> {
        auto job = [release, started, ran] {
            started->set();
            release->wait();
            ran->fetch_add(1);
            return 1;
        };
        auto r = co_await (pool.async_run(job, asio::use_awaitable) || sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(winner, 1u);  // the job is still blocked: the await did not wait for it
    EXPECT_EQ(ran->load(), 0);
    started->wait();
    release->set();
    EXPECT_TRUE(pool.shutdown());
    EXPECT_EQ(ran->load(), 1);
}

TEST(BlockingPool, GrowsOnDemandUpToItsMaximum) {
    struct Case {
        std::size_t max, jobs, expect_threads;
    } cases[] = {{8, 8, 8}, {2, 6, 2}};
    for (const auto& c : cases) {
        BlockingPool pool(c.max);
        Latch go;
        std::atomic<int> started{0}, finished{0};
        for (std::size_t i = 0; i < c.jobs; ++i) {
            ASSERT_TRUE(pool.execute([&] {
                started.fetch_add(1);
                go.wait();
                finished.fetch_add(1);
            }));
        }
        while (started.load() < static_cast<int>(std::min(c.max, c.jobs))) std::this_thread::yield();
        EXPECT_EQ(pool.thread_count(), c.expect_threads);
        go.set();
        for (int spins = 0; spins < 1000000 && finished.load() < static_cast<int>(c.jobs); ++spins) {
            std::this_thread::yield();
        }
        EXPECT_EQ(finished.load(), static_cast<int>(c.jobs));
        EXPECT_TRUE(pool.shutdown());
        EXPECT_EQ(pool.thread_count(), 0u);
    }
}

TEST(BlockingPool, IdleThreadsRetire) {
    BlockingPool pool(4, std::chrono::milliseconds(1));
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) pool.execute([&] { ran.fetch_add(1); });
    testing_threads::poll_until([&] { return pool.thread_count() == 0; });
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(pool.execute([&] { ran.fetch_add(1); }));  // a new thread is made again
    for (int spins = 0; spins < 1000000 && ran.load() < 4; ++spins) std::this_thread::yield();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_TRUE(pool.shutdown());
}

TEST(BlockingPool, ShutdownBreaksPendingAwaitsAndRefusesWork) {
    BlockingPool pool(1);
    auto release = std::make_shared<Latch>(), started = std::make_shared<Latch>();
    auto codes = run_coro(
        [&](asio::io_context& io) -> asio::awaitable<std::vector<error_code>> {
            auto busy = [release, started] {
                started->set();
                release->wait();
            };
            asio::co_spawn(io, pool.async_run(busy, asio::use_awaitable), asio::detached);
            co_await started->async_wait(asio::use_awaitable);
            std::thread stopper([&] { EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(0))); });
            // Queued behind the busy job, then dropped by the shutdown.
            auto [e1, r1] = co_await pool.async_run([] { return 1; }, asio::as_tuple(asio::use_awaitable));
            stopper.join();
            auto [e2, r2] = co_await pool.async_run([] { return 2; }, asio::as_tuple(asio::use_awaitable));
            co_return std::vector<error_code>{e1, e2};
        },
        2);
    EXPECT_EQ(codes, (std::vector<error_code>{Errc::runtime_gone, Errc::runtime_gone}));
    EXPECT_FALSE(pool.execute([] {}));
    release->set();
    EXPECT_TRUE(pool.shutdown());
}

// An ended await's record keeps the await's whole block: a pool whose threads
// go idle lets go of those records and keeps the awaits still pending. (A
// thread may go idle before the awaiting side has seen its last result: a
// job with no await sends it idle again once every run's await has ended.)
TEST(BlockingPool, IdlePoolKeepsOnlyPendingAwaits) {
    BlockingPool pool;
    BlockingPool::Completion<int> kept;
    int pending = 0;
    const std::size_t tracked = run_coro([&](asio::io_context& io) -> asio::awaitable<std::size_t> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto [ec, r] = co_await pool.async_handoff<int>(
                    [&](BlockingPool::Completion<int> done) { kept = std::move(done); },
                    asio::as_tuple(asio::use_awaitable));
                pending = !ec && r ? *r : -1;
            },
            asio::detached);
        for (int i = 0; i < 3; ++i) (void)co_await pool.async_run([i] { return i; }, asio::use_awaitable);
        // An await's state holds the room its completion was posted in until
        // the coroutine it resumed next yields.
        co_await asio::post(io, asio::use_awaitable);
        std::size_t n = 0;
        for (int i = 0; i < 10000 && (n = pool.tracked_awaits()) != 1; ++i) {
            if (i % 100 == 0) {
                EXPECT_TRUE(pool.execute([] {}));
            }
            std::this_thread::sleep_for(1ms);
        }
        kept.finish(5);
        co_return n;
    });
    EXPECT_EQ(tracked, 1u);
    EXPECT_EQ(pending, 5);
}

// A hand-off completes from whichever thread finishes the work, with its value
// or its panic; a completion dropped unfinished breaks the await, and so does
// a pool that is shut down, even while the completion is kept.
TEST(BlockingPool, HandoffCompletesFromAnyThreadOrBreaks) {
    BlockingPool pool;
    BlockingPool::Completion<int> kept;
    auto out = run_coro([&](asio::io_context&) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto show = [&](error_code ec, const JoinResult<int>& r) {
            seen.push_back(ec ? ec.message() : r ? std::to_string(*r) : r.error().display());
        };
        auto [e1, r1] = co_await pool.async_handoff<int>(
            [&](BlockingPool::Completion<int> done) {
                EXPECT_TRUE(pool.execute([d = std::move(done)]() mutable { d.finish(7); }));
            },
            asio::as_tuple(asio::use_awaitable));
        show(e1, r1);
        auto [e2, r2] = co_await pool.async_handoff<int>(
            [&](BlockingPool::Completion<int> done) {
                EXPECT_TRUE(pool.execute([d = std::move(done)]() mutable {
                    d.panic(std::make_exception_ptr(std::runtime_error("boom")));
                }));
            },
            asio::as_tuple(asio::use_awaitable));
        show(e2, r2);
        auto [e3, r3] = co_await pool.async_handoff<int>([](BlockingPool::Completion<int>) {},
                                                         asio::as_tuple(asio::use_awaitable));
        show(e3, r3);
        EXPECT_TRUE(pool.shutdown());
        auto [e4, r4] = co_await pool.async_handoff<int>([&](BlockingPool::Completion<int> done) { kept = std::move(done); },
                                                         asio::as_tuple(asio::use_awaitable));
        show(e4, r4);
        co_return seen;
    });
    const std::string gone = error_code(Errc::runtime_gone).message();
    EXPECT_EQ(out, (std::vector<std::string>{"7", "task panicked: boom", gone, gone}));
}

// A hand-off ended on another thread resumes its await on the awaiting
// executor (a strand, or the context's own through its inbox), whichever way
// it ends: a value from a pool thread, or a deadline that comes first.
TEST(BlockingPool, HandoffResumesOnTheAwaitingExecutor) {
    for (const auto& [on_strand, due] : {std::pair{true, false}, {true, true}, {false, false}, {false, true}}) {
        SCOPED_TRACE(::testing::Message() << "strand " << on_strand << ", due " << due);
        BlockingPool pool;
        BlockingPool::Completion<int> kept;
        asio::io_context io;
        asio::io_context never_run;  // runs the watch's timer where the deadline must not come
        auto strand = asio::make_strand(io);
        auto watch = std::make_shared<DeadlineWatch>(due ? io.get_executor() : never_run.get_executor());
        std::string seen;
        asio::co_spawn(
            on_strand ? asio::any_io_executor(strand) : asio::any_io_executor(io.get_executor()),
            [&]() -> asio::awaitable<void> {
                auto [ec, r] = co_await pool.async_handoff_until<int>(
                    watch, DeadlineWatch::Clock::now() + (due ? 1ms : 1h),
                    [&](BlockingPool::Completion<int> done) {
                        if (due) {
                            kept = std::move(done);
                            return;
                        }
                        EXPECT_TRUE(pool.execute([d = std::move(done)]() mutable { d.finish(7); }));
                    },
                    asio::as_tuple(asio::use_awaitable));
                const bool on_executor =
                    on_strand ? strand.running_in_this_thread() : io.get_executor().running_in_this_thread();
                seen = (ec ? ec.message() : std::to_string(*r)) + (on_executor ? " on it" : " off it");
            },
            asio::detached);
        io.run();
        EXPECT_EQ(seen, (due ? error_code(asio::error::timed_out).message() : std::string("7")) + " on it");
        EXPECT_TRUE(pool.shutdown());
    }
}

// Hand-offs that one thread finishes one after another (a batch in the
// context's inbox) each resume their own await with their own value.
TEST(BlockingPool, HandoffsFinishedTogetherEachResumeTheirOwnAwait) {
    constexpr int kAwaits = 8;
    BlockingPool pool;
    std::vector<BlockingPool::Completion<int>> kept(kAwaits);
    std::vector<int> seen(kAwaits, -1);
    asio::io_context io;
    for (int i = 0; i < kAwaits; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto [ec, r] = co_await pool.async_handoff<int>(
                    [&](BlockingPool::Completion<int> done) { kept[i] = std::move(done); },
                    asio::as_tuple(asio::use_awaitable));
                seen[i] = !ec && r ? *r : -2;
            },
            asio::detached);
    }
    io.poll();  // every await is parked
    std::thread([&] {
        for (int i = 0; i < kAwaits; ++i) kept[i].finish(100 + i);
    }).join();
    io.restart();
    io.run();
    for (int i = 0; i < kAwaits; ++i) EXPECT_EQ(seen[i], 100 + i);
}

// A hand-off with a deadline: the work's value when it comes first; timed_out
// when the deadline does, the late value then dropped and the work told that
// nobody waits; cancellation and shutdown end it as they end any hand-off.
// However it ends, the await's state is freed once the work lets go of it
// (its place in the watch, which targets the state itself, is left).
TEST(BlockingPool, HandoffWithADeadlineEndsAtTheFirstOfItsEnds) {
    enum class End { Value, Deadline, Cancel, Shutdown };
    struct Case {
        End end;
        std::string expected;
    };
    const std::string gone = error_code(Errc::runtime_gone).message();
    const std::string timed_out = error_code(asio::error::timed_out).message();
    const std::string aborted = error_code(asio::error::operation_aborted).message();
    const std::vector<Case> cases{
        {End::Value, "7"},
        {End::Deadline, timed_out},
        {End::Cancel, aborted},
        {End::Shutdown, gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        BlockingPool pool;
        BlockingPool::Completion<int> kept;
        std::weak_ptr<Abortable> state;
        bool abandoned_after = false;
        asio::io_context never_run;  // runs the watch's timer where the deadline must not come
        auto seen = run_coro([&](asio::io_context& io) -> asio::awaitable<std::string> {
            const bool due = c.end == End::Deadline;
            auto watch = std::make_shared<DeadlineWatch>(due ? io.get_executor() : never_run.get_executor());
            const auto deadline = DeadlineWatch::Clock::now() + (due ? 1ms : 1h);
            asio::cancellation_signal cancel;
            auto start = [&](BlockingPool::Completion<int> done) {
                state = done.abort_handle();
                if (c.end == End::Value) {
                    EXPECT_TRUE(pool.execute([d = std::move(done)]() mutable { d.finish(7); }));
                    return;
                }
                kept = std::move(done);
                if (c.end == End::Cancel) asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
                if (c.end == End::Shutdown) asio::post(io, [&] { EXPECT_TRUE(pool.shutdown()); });
            };
            auto [ec, r] = co_await pool.async_handoff_until<int>(
                watch, deadline, start,
                asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
            abandoned_after = kept.abandoned();
            kept.finish(9);  // late: dropped
            co_return ec ? ec.message() : r ? std::to_string(*r) : r.error().display();
        });
        EXPECT_TRUE(pool.shutdown());  // the work's thread has let go of the state
        EXPECT_EQ(seen, c.expected);
        EXPECT_TRUE(abandoned_after);
        EXPECT_TRUE(state.expired());
    }
}

// A hand-off ended by its work whose handler never runs (its context goes
// first) still leaves its deadline watch: the watch's entry targets the await's
// state, which must not keep itself alive through it.
TEST(BlockingPool, HandoffEndedButNeverDeliveredIsFreedWithItsContext) {
    BlockingPool pool;
    BlockingPool::Completion<int> kept;
    std::weak_ptr<Abortable> state;
    asio::io_context never_run;  // the watch's timer: the deadline never comes
    {
        auto watch = std::make_shared<DeadlineWatch>(never_run.get_executor());
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await pool.async_handoff_until<int>(
                    watch, DeadlineWatch::Clock::now() + 1h,
                    [&](BlockingPool::Completion<int> done) {
                        state = done.abort_handle();
                        kept = std::move(done);
                    },
                    asio::use_awaitable);
            },
            asio::detached);
        io.poll();       // the await is parked
        kept.finish(1);  // its handler is queued on `io`, which is destroyed unrun
    }
    EXPECT_TRUE(state.expired());
}

// Whoever holds a hand-off's completion sees when its await is gone (here it
// lost a race), so work not yet begun can be skipped; a value given then is dropped.
TEST(BlockingPool, HandoffCompletionSeesItsAwaitEnd) {
    BlockingPool pool;
    BlockingPool::Completion<int> kept;
    bool abandoned_while_awaited = true;
    auto winner = run_coro([&](asio::io_context&) -> asio::awaitable<std::size_t> {
        auto r = co_await (pool.async_handoff<int>(
                               [&](BlockingPool::Completion<int> done) {
                                   abandoned_while_awaited = done.abandoned();
                                   kept = std::move(done);
                               },
                               asio::use_awaitable) ||
                           sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(winner, 1u);
    EXPECT_FALSE(abandoned_while_awaited);
    EXPECT_TRUE(kept.abandoned());
    kept.finish(1);
    EXPECT_TRUE(pool.shutdown());
}

// A job whose thread is ended by pthread_exit (what CPython does to a thread
// that asks for its lock during interpreter exit): the unwind goes on instead
// of being swallowed, the await learns the job is gone, and a shutdown does
// not wait for the ended thread.
TEST(BlockingPool, ThreadEndedInsideAJobIsLetGo) {
    BlockingPool pool(1);
    auto code = run_coro([&](asio::io_context&) -> asio::awaitable<error_code> {
        auto [ec, r] = co_await pool.async_run(
            []() -> int {
                pthread_exit(nullptr);
                return 1;
            },
            asio::as_tuple(asio::use_awaitable));
        co_return ec;
    });
    EXPECT_EQ(code, Errc::runtime_gone);
    auto after = run_coro([&](asio::io_context&) -> asio::awaitable<int> {
        co_return *co_await pool.async_run([] { return 2; }, asio::use_awaitable);
    });
    EXPECT_EQ(after, 2);
    EXPECT_TRUE(pool.shutdown());
}

// A job may shut down the runtime that owns its pool, with or without a bound
// on the wait for the pool's threads (a forced end gives them none), while
// another job is still busy or not, and then drop the last reference to the
// runtime: the teardown never waits for the thread it runs on, never lets that
// thread go twice, and the thread ends by itself once its job returns.
TEST(BlockingPool, TeardownFromItsOwnJobDoesNotWaitForItself) {
    const std::size_t threads_before = testing_threads::process_threads();
    struct Case {
        std::optional<std::chrono::milliseconds> bound;
        bool other_job_busy;
        bool drop_last_reference;
    };
    for (const Case c : {Case{std::nullopt, false, false}, Case{std::nullopt, false, true},
                         Case{std::nullopt, true, true}, Case{0ms, false, true}, Case{0ms, true, false},
                         Case{0ms, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "bounded " << c.bound.has_value() << ", busy " << c.other_job_busy
                                          << ", drop " << c.drop_last_reference);
        auto rt = std::make_shared<Runtime>(1);
        BlockingPool& pool = rt->blocking_pool();
        std::promise<void> busy_started, release_busy;
        std::shared_future<void> released = release_busy.get_future().share();
        if (c.other_job_busy) {
            ASSERT_TRUE(pool.execute([&busy_started, released] {
                busy_started.set_value();
                released.wait();
            }));
            busy_started.get_future().wait();
        }
        std::promise<void> done;
        auto ended = done.get_future();
        ASSERT_TRUE(pool.execute([&done, bound = c.bound, keep = c.drop_last_reference ? std::move(rt) : rt]() mutable {
            keep->shutdown(bound);
            keep.reset();
            done.set_value();
        }));
        bool let_go = false;
        auto release = [&] {
            if (!std::exchange(let_go, true)) release_busy.set_value();
        };
        // Without a bound the teardown waits for the busy job's thread.
        if (!c.bound) release();
        // A guard against a hang, not a limit under test.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        release();
        rt.reset();
    }
    EXPECT_EQ(testing_threads::process_threads_back_to(threads_before), threads_before);
}

// A job may free its pool while the thread that queued it is still inside
// execute(): that call touches nothing of the pool once the job can run.
// Repeated, as the job has to win a race for a fault to show.
TEST(BlockingPool, AJobMayFreeItsPoolWhileItIsBeingQueued) {
    const std::size_t threads_before = testing_threads::process_threads();
    for (int i = 0; i < 2000; ++i) {
        auto* pool = new BlockingPool(1);
        std::promise<void> done;
        auto freed = done.get_future();
        ASSERT_TRUE(pool->execute([pool, &done] {
            delete pool;
            done.set_value();
        }));
        // A guard against a hang, not a limit under test.
        ASSERT_EQ(freed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    }
    EXPECT_EQ(testing_threads::process_threads_back_to(threads_before), threads_before);
}

// A handle outlives its pool: a job left running by a timed shutdown queues
// more work through it after the pool is gone, and is refused rather than
// reaching freed memory; an empty handle refuses too.
TEST(BlockingPool, HandleRefusesJobsOncePoolIsGone) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<bool> queued_late;
    auto late = queued_late.get_future();
    std::atomic<int> ran{0};
    {
        BlockingPool pool(2);
        BlockingPool::Handle handle = pool.handle();
        ASSERT_TRUE(handle.execute([&ran] { ran.fetch_add(1); }));
        std::promise<void> entered;
        ASSERT_TRUE(pool.execute([handle, released, &entered, &queued_late, &ran] {
            entered.set_value();
            released.wait();
            queued_late.set_value(handle.execute([&ran] { ran.fetch_add(1); }));
        }));
        // Both jobs have started: a job still queued would be dropped by the
        // shutdown, not left running.
        entered.get_future().wait();
        for (int i = 0; i < 10000 && ran.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(0)));  // the job still runs
    }
    release.set_value();
    // A guard against a hang, not a limit under test.
    ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(late.get());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(BlockingPool::Handle().execute([] {}));
}

// Coroutines on three threads hand many small jobs over, some raced against a
// zero timer: every awaited result arrives, every job runs once.
TEST(BlockingPool, StressManyAwaits) {
    constexpr int kTasks = 8, kEach = 60;
    BlockingPool pool(6);
    std::atomic<int> ran{0}, received{0};
    run_coro(
        [&](asio::io_context& io) -> asio::awaitable<int> {
            std::atomic<int> done{0};
            for (int t = 0; t < kTasks; ++t) {
                asio::co_spawn(asio::make_strand(io), [&, t]() -> asio::awaitable<void> {
                    for (int i = 0; i < kEach; ++i) {
                        auto job = [&ran, i] {
                            ran.fetch_add(1);
                            return i;
                        };
                        if ((t + i) % 4 == 0) {
                            auto r = co_await (pool.async_run(job, asio::use_awaitable) || sleep_for(0ms));
                            if (r.index() == 0 && *std::get<0>(r) == i) received.fetch_add(1);
                        } else {
                            auto r = co_await pool.async_run(job, asio::use_awaitable);
                            EXPECT_EQ(*r, i);
                            received.fetch_add(1);
                        }
                    }
                    done.fetch_add(1);
                }, asio::detached);
            }
            while (done.load() < kTasks) co_await sleep_for(1ms);
            co_return 0;
        },
        3);
    // A raced job whose await lost still runs, perhaps after every task is
    // done: the shutdown would drop it from the queue. Waited for (the bound
    // only keeps a lost job from hanging the run).
    for (int i = 0; i < 60000 && ran.load() < kTasks * kEach; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pool.shutdown());
    EXPECT_EQ(ran.load(), kTasks * kEach);
    EXPECT_GE(received.load(), kTasks * kEach * 3 / 4);
    EXPECT_LE(pool.thread_count(), 6u);
}

}  // namespace
}  // namespace tarnwick::concurrency
