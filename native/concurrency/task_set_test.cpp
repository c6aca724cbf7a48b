/*
 * Exercises spawned tasks through their join handles, through a set that collects their ends, and
 * on a runtime with several workers. Most tests run a coroutine on a throwaway context and drive
 * tasks to one of three ends: a normal return, a thrown exception, or an abort while parked on a
 * latch nobody sets. Outcomes come back as values or display strings and are compared after the
 * context has run dry. Atomic counters bumped by frame destructors show separately that stopped
 * tasks were really unwound. The runtime tests check instead which thread tasks run on and what
 * teardown does to suspended ones.
 */
#include "concurrency/join_handle.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/serial_context.hpp"
#include "concurrency/task_set.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

TEST(JoinHandle, OutcomesValuePanicAndAbort) {
    // Both latches are declared outside the coroutine, so they outlive the context that run_coro
    // creates and destroys. Nothing sets `never`, which leaves abort as the only way out for the
    // task waiting on it.
    Latch never, go;
    std::atomic<int> unwound{0};
    auto displays = run_coro(
        [&](asio::io_context& io) -> asio::awaitable<std::vector<std::string>> {
            auto ok = spawn(io.get_executor(), wait_then(go, unwound, 42));
            auto bad = spawn(io.get_executor(), boom());
            auto stuck = spawn(io.get_executor(), wait_then(never, unwound, 0));
            go.set();
            auto r1 = co_await ok.async_join(asio::use_awaitable);
            EXPECT_TRUE(r1.ok());
            EXPECT_EQ(*r1, 42);
            EXPECT_TRUE(ok.is_finished());
            auto r2 = co_await bad.async_join(asio::use_awaitable);
            stuck.abort();
            auto r3 = co_await stuck.async_join(asio::use_awaitable);
            EXPECT_TRUE(r2.error().is_panic());
            EXPECT_TRUE(r3.error().is_cancelled());
            co_return std::vector<std::string>{r2.error().display(), r3.error().display()};
        },
        2);
    EXPECT_EQ(displays, (std::vector<std::string>{"task panicked: boom", "task was cancelled"}));
    // Two frames carry an UnwindCounter: the one that returned 42 and the aborted one. boom() has
    // none, so the panic adds nothing.
    EXPECT_EQ(unwound.load(), 2);
}

TEST(JoinHandle, CancelledJoinKeepsTheOutcomeAndJoiningTwiceFails) {
    Latch go;
    std::atomic<int> unwound{0};
    auto result = run_coro([&](asio::io_context& io) -> asio::awaitable<std::vector<int>> {
        auto h = spawn(io.get_executor(), wait_then(go, unwound, 7));
        // The latch is still unset, so the timer wins and the operator cancels the join. Index 1
        // is the right-hand branch, the timer.
        auto raced = co_await (h.async_join(asio::use_awaitable) || sleep_for(1ms));
        EXPECT_EQ(raced.index(), 1u);
        go.set();
        // The earlier join was cancelled before it took anything, so this one still receives the
        // 7.
        auto r = co_await h.async_join(asio::use_awaitable);
        // This join has no outcome left to take and fails. as_tuple hands the error back as a
        // value, where plain use_awaitable would throw it.
        auto [ec, again] = co_await h.async_join(asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, Errc::closed);
        co_return std::vector<int>{r.ok() ? *r : -1, static_cast<int>(raced.index())};
    });
    EXPECT_EQ(result, (std::vector<int>{7, 1}));
}

TEST(JoinHandle, TornDownRuntimeReportsCancelled) {
    std::atomic<int> unwound{0};
    // Declared outside the block so that the handle survives the context its task ran on.
    JoinHandle<void> h;
    {
        asio::io_context io;
        // The lambda captures nothing, so the coroutine needs nothing from the closure, which is
        // gone once this statement ends.
        h = spawn(io.get_executor(), []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }());
        // poll() runs what is ready and returns without waiting. That is enough to start the task
        // and suspend it on its one-hour timer, where run() would block.
        io.poll();
        EXPECT_FALSE(h.is_finished());
    }  // destroying the context destroys the suspended frame
    EXPECT_TRUE(h.is_finished());
    auto r = run_coro([&](asio::io_context&) -> asio::awaitable<JoinResult<void>> {
        // The join runs on a different context from the task's, so the outcome has to be held
        // apart from the destroyed one.
        co_return co_await h.async_join(asio::use_awaitable);
    });
    EXPECT_TRUE(r.error().is_cancelled());
}

TEST(TaskSet, ReapsFinishedKeepsFailuresAndEndsEmpty) {
    Latch never;
    std::atomic<int> unwound{0};
    auto kinds = run_coro(
        [&](asio::io_context& io) -> asio::awaitable<std::vector<std::string>> {
            TaskSet set(io.get_executor());
            // With no live and no ended tasks the join counts as ready at once: it completes
            // through a posted wake-up and yields nullopt instead of parking.
            auto empty = co_await set.async_join_next(asio::use_awaitable);
            EXPECT_FALSE(empty.has_value());
            set.spawn([]() -> asio::awaitable<void> { co_return; }());
            // A normal finish is reaped without a join.
            for (int i = 0; i < 10000 && !set.empty(); ++i) co_await sleep_for(0ms);
            EXPECT_TRUE(set.empty());
            set.spawn([]() -> asio::awaitable<void> { co_await boom(); }());
            set.spawn([&]() -> asio::awaitable<void> { co_await wait_then(never, unwound, 0); }());
            std::vector<std::string> seen;
            // The other task cannot end before abort_all(), so the first end joined has to be the
            // panic, whichever thread runs first.
            auto first = co_await set.async_join_next(asio::use_awaitable);
            seen.push_back(first->result.error().display());
            // size() adds live tasks and unjoined ends: the panic has been taken out, leaving 1
            // live + 0 ended.
            EXPECT_EQ(set.size(), 1u);  // the stuck task
            set.abort_all();
            auto second = co_await set.async_join_next(asio::use_awaitable);
            seen.push_back(second->result.error().display());
            // Both failures are joined and nothing is live, so the answer is nullopt. An end
            // leaves the live map and enters the ended queue under one lock, so a join cannot see
            // the set as empty in between.
            auto last = co_await set.async_join_next(asio::use_awaitable);
            EXPECT_FALSE(last.has_value());
            EXPECT_TRUE(set.empty());
            co_return seen;
        },
        2);
    EXPECT_EQ(kinds, (std::vector<std::string>{"task panicked: boom", "task was cancelled"}));
    EXPECT_EQ(unwound.load(), 1);
}

TEST(TaskSet, CancelledJoinTakesNothingAndDestructorAborts) {
    Latch never;
    std::atomic<int> unwound{0};
    run_coro([&](asio::io_context& io) -> asio::awaitable<int> {
        {
            // The inner block ends the set's life while its three tasks are still parked; its
            // destructor is what stops them.
            TaskSet set(io.get_executor());
            for (int i = 0; i < 3; ++i) {
                set.spawn([&]() -> asio::awaitable<void> { co_await wait_then(never, unwound, 0); }());
            }
            // Three live tasks and no ended one make the join park, so the timer wins and the join
            // is withdrawn from the wait queue.
            auto raced = co_await (set.async_join_next(asio::use_awaitable) || sleep_for(1ms));
            EXPECT_EQ(raced.index(), 1u);
            EXPECT_EQ(set.size(), 3u);
        }
        while (unwound.load() < 3) co_await sleep_for(1ms);
        co_return 0;
    });
    EXPECT_EQ(unwound.load(), 3);
}

// A waiter parked while tasks run: a normal end with tasks left wakes it to
// nothing, the last end gives a join its empty answer, and a failure among
// running tasks ends a wait for ended ones and is the next join's.
TEST(TaskSet, ParkedWaitersWakeForAFailureOrTheLastEnd) {
    std::atomic<int> unwound{0};
    auto seen = run_coro([&](asio::io_context& io) -> asio::awaitable<std::vector<std::string>> {
        // This is the strand run_coro put the test on. The helper coroutines below are spawned on
        // it too, so they share plain locals with the test without a lock.
        const auto ex = co_await asio::this_coro::executor;
        TaskSet set(io.get_executor());
        std::vector<std::string> seen;
        {
            Latch first, second;
            set.spawn([&]() -> asio::awaitable<void> { co_await wait_then(first, unwound, 0); }());
            set.spawn([&]() -> asio::awaitable<void> { co_await wait_then(second, unwound, 0); }());
            // The outer optional says whether the join has completed, the inner one what it
            // answered: a task's end, or nullopt for an empty set.
            std::optional<std::optional<TaskEnd>> joined;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                joined.emplace(co_await set.async_join_next(asio::use_awaitable));
            }, asio::detached);
            first.set();
            // Waits for the first task to be reaped, taking size() from 2 to 1. The bound makes a
            // lost end fail the check below instead of hanging the test.
            for (int i = 0; i < 50 && set.size() > 1; ++i) co_await sleep_for(1ms);
            // One more turn lets a completion that was posted by that end, if there were one,
            // reach `joined` before it is read.
            co_await sleep_for(1ms);
            EXPECT_EQ(set.size(), 1u);
            // Only a completed join sets `joined`. One that is woken with nothing to take parks
            // again, so it would read as parked here too.
            seen.push_back(joined ? "woken by a normal end" : "parked");
            // This end leaves no live task, so on_end() takes every waiter although the task
            // finished normally, and the join completes with nullopt.
            second.set();
            for (int i = 0; i < 1000 && !joined; ++i) co_await sleep_for(1ms);
            seen.push_back(!joined ? "never woken" : *joined ? "joined a task" : "set empty");
        }
        {
            Latch never;
            set.spawn([&]() -> asio::awaitable<void> { co_await wait_then(never, unwound, 0); }());
            bool ended = false;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                co_await set.async_wait_ended(asio::use_awaitable);
                ended = true;
            }, asio::detached);
            // A failure wakes the waiters even though the other task is still live, unlike the
            // normal end above.
            set.spawn([]() -> asio::awaitable<void> { co_await boom(); }());
            for (int i = 0; i < 1000 && !ended; ++i) co_await sleep_for(1ms);
            seen.push_back(ended ? "failure seen" : "never woken");
            // async_wait_ended() took nothing out, so the failed end is still at the front of the
            // queue.
            auto failed = set.try_join_next();
            seen.push_back(failed ? failed->result.error().display() : "nothing to join");
            // Draining until nullopt waits for the stuck task to end before the block destroys the
            // latch it waits on.
            set.abort_all();
            while (co_await set.async_join_next(asio::use_awaitable)) {
            }
        }
        co_return seen;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"parked", "set empty", "failure seen", "task panicked: boom"}));
}

TEST(TaskSet, StressSpawnEndAbortAcrossThreads) {
    constexpr int kTasks = 300;
    Latch never;
    std::atomic<int> unwound{0};
    auto counts = run_coro(
        [&](asio::io_context& io) -> asio::awaitable<std::vector<int>> {
            TaskSet set(io.get_executor());
            for (int i = 0; i < kTasks; ++i) {
                switch (i % 3) {
                    case 0: set.spawn([]() -> asio::awaitable<void> { co_return; }()); break;
                    case 1: set.spawn([]() -> asio::awaitable<void> { co_await boom(); }()); break;
                    default:
                        set.spawn([&]() -> asio::awaitable<void> { co_await wait_then(never, unwound, 0); }());
                }
            }
            // Runs while tasks may still be starting or ending on three threads, so the split
            // between outcomes varies from run to run; hence the bounds below rather than exact
            // counts.
            set.abort_all();
            int panics = 0, cancels = 0;
            // Ends on the nullopt of an empty set. Normal finishes are never queued, so each end
            // seen here holds an error.
            while (auto end = co_await set.async_join_next(asio::use_awaitable)) {
                if (end->result.error().is_panic()) ++panics;
                else ++cancels;
            }
            co_return std::vector<int>{panics, cancels, static_cast<int>(set.size())};
        },
        3);
    // Every waiting task ends cancelled; tasks aborted before they ran may end
    // cancelled too; a normal finish is never reported; the set ends empty.
    EXPECT_LE(counts[0] + counts[1], kTasks);
    EXPECT_LE(counts[0], kTasks / 3);
    // Of 300 tasks, 100 wait on the unset latch and can only be cancelled. Others that the abort
    // overtakes raise the count, so 100 is a floor.
    EXPECT_GE(counts[1], kTasks / 3);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(unwound.load(), kTasks / 3);
}

// Notes the thread a task runs on, and each time it wakes on another one.
asio::awaitable<void> note_thread(std::mutex& mutex, std::set<std::thread::id>& threads, std::atomic<int>& moved) {
    // Taken before the first suspension, so it names the thread the task started on; each later
    // resume is compared with it.
    const auto self = std::this_thread::get_id();
    for (int k = 0; k < 20; ++k) {
        co_await sleep_for(0ms);
        if (std::this_thread::get_id() != self) moved.fetch_add(1);
    }
    // Tasks on different workers may insert at the same time. The lock is taken after the last
    // co_await, so it is not held across a suspension.
    std::lock_guard lock(mutex);
    threads.insert(self);
}

// A runtime's workers run a context each: the tasks started from the
// runtime's context are spread over all workers, and each stays on its thread.
TEST(RuntimeTasks, SpreadOverEveryWorkerAndStayOnOneThreadEach) {
    constexpr int kTasks = 8;
    Runtime rt(2);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> moved{0};
    auto spawn_all = [](Runtime& rt, std::mutex& mutex, std::set<std::thread::id>& threads,
                        std::atomic<int>& moved) -> asio::awaitable<void> {
        // Everything the coroutine uses arrives as a parameter, not a capture, so its frame does
        // not depend on the closure. A task that failed would stay in the set, and the wait for it
        // to empty would not finish.
        TaskSet set(rt.executor());
        for (int i = 0; i < kTasks; ++i) set.spawn(note_thread(mutex, threads, moved));
        while (!set.empty()) co_await sleep_for(1ms);
    };
    ASSERT_TRUE(rt.block_on(spawn_all(rt, mutex, threads, moved)).ok());
    EXPECT_EQ(moved.load(), 0);
    EXPECT_EQ(threads.size(), 2u);
}

// Waits on a timer of another context until the runtime goes.
asio::awaitable<void> park_on_foreign_timer(asio::any_io_executor other, std::atomic<int>& parked,
                                            std::atomic<int>& unwound) {
    // Declared before the timer, so it is destroyed after it: the count rises only once the
    // foreign timer's destructor has returned.
    UnwindCounter counted{&unwound};
    asio::steady_timer foreign(other, std::chrono::hours(1));
    parked.fetch_add(1);
    co_await foreign.async_wait(asio::use_awaitable);
}

// Tasks parked on different workers, each waiting on a timer of the other's
// context, are unwound by the runtime's teardown without touching a context
// that is already gone.
TEST(RuntimeTasks, TeardownUnwindsTasksThatHoldEachOthersObjects) {
    // The counters are declared outside the runtime's block because frames destroyed during its
    // teardown still write to them.
    std::atomic<int> unwound{0};
    std::atomic<int> parked{0};
    {
        Runtime rt(2);
        const asio::any_io_executor first = task_executor(rt.executor());
        const asio::any_io_executor second = task_executor(rt.executor());
        // Each task runs on one executor and owns a timer bound to the other, so whichever context
        // goes first, a frame holds an object belonging to the other one.
        asio::co_spawn(first, park_on_foreign_timer(second, parked, unwound), asio::detached);
        asio::co_spawn(second, park_on_foreign_timer(first, parked, unwound), asio::detached);
        while (parked.load() < 2) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(unwound.load(), 2);
}

}  // namespace
}  // namespace tarnwick::concurrency
