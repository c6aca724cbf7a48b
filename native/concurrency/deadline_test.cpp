#include "concurrency/deadline.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/serial_context.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwick::concurrency {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The race's three ends. Every case must leave the context with no work
// (run_coro fails otherwise), so a timer left armed would show too.
TEST(RunUntil, ValueTimeOutAndFailure) {
    struct Case {
        const char* name;
        bool task_done;        // the task ends by itself at once
        bool deadline_passed;  // the deadline lies in the past
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"ends before its deadline", true, false, 7},
        {"deadline first: cancelled, nothing", false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        std::atomic<int> unwound{0};
        Latch latch;
        if (c.task_done) latch.set();
        const auto deadline =
            c.deadline_passed ? Clock::now() - std::chrono::seconds(1) : Clock::now() + std::chrono::hours(1);
        const std::optional<int> got = run_coro([&](asio::io_context&) -> asio::awaitable<std::optional<int>> {
            co_return co_await run_until(wait_then(latch, unwound, 7), deadline);
        });
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(unwound.load(), 1) << c.name;
    }
    EXPECT_THROW(run_coro([&](asio::io_context&) -> asio::awaitable<std::optional<int>> {
                     co_return co_await run_until(boom(), Clock::now() + std::chrono::hours(1));
                 }),
                 std::runtime_error);
}

// A cancellation of the caller reaches the task, which ends; the caller
// hears of it as the task's end, not as a time-out.
TEST(RunUntil, CallerCancellationReachesTheTask) {
    std::atomic<int> unwound{0};
    Latch never;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr ended;
    bool completed = false;
    asio::co_spawn(io, run_until(wait_then(never, unwound, 1), Clock::now() + std::chrono::hours(1)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
                       ended = e;
                       completed = true;
                   }));
    io.poll();
    EXPECT_FALSE(completed);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(ended);
    EXPECT_EQ(unwound.load(), 1);
}

// Tasks on a context that one thread runs need no strand; elsewhere each
// gets its own. A runtime's workers run a context each, and its tasks go to
// them in turn.
TEST(SerialContext, TasksGetAStrandOnlyWhereSeveralThreadsRun) {
    for (const std::size_t workers : {0, 1, 2}) {
        Runtime rt(workers);
        EXPECT_TRUE(is_single_threaded(rt.executor())) << workers;
        const asio::any_io_executor first = task_executor(rt.executor());
        const asio::any_io_executor second = task_executor(rt.executor());
        for (const auto& ex : {first, second}) {
            ASSERT_NE(ex.target<asio::io_context::executor_type>(), nullptr) << workers;
            EXPECT_TRUE(is_single_threaded(ex)) << workers;
        }
        const bool spread = workers > 1;
        EXPECT_EQ(&first.target<asio::io_context::executor_type>()->context() !=
                      &second.target<asio::io_context::executor_type>()->context(),
                  spread)
            << workers;
        rt.shutdown();
    }
    asio::io_context unmarked;
    EXPECT_FALSE(is_single_threaded(unmarked.get_executor()));
    EXPECT_NE(task_executor(unmarked.get_executor()).target<asio::strand<asio::io_context::executor_type>>(), nullptr);
}

}  // namespace
}  // namespace tarnwick::concurrency
