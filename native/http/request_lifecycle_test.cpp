/*
 * Checks the lifecycle's rules in three ways: a table of call sequences, threads that race each
 * other, and waits that a runtime's shutdown must end. The signals' generations serve as
 * notification counters, which shows that a losing call wakes nobody. The later tests share one
 * runtime handle across shutdown and destruction, so the order of their steps decides what each
 * expectation proves.
 */
#include "http/request_lifecycle.hpp"
#include "concurrency/runtime.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using concurrency::testing::run_coro;
using concurrency::testing::sleep_for;
using namespace std::chrono_literals;
using R = CancellationReason;
using S = RequestState;

// Pins both spellings of each reason; the snake_case one is what Python sees, so changing it
// changes what callers there can match on.
TEST(CancellationReason, TextsAndCodes) {
    struct Case {
        R reason;
        std::string_view text, code;
    } cases[] = {
        {R::PeerDisconnected, "peer disconnected", "peer_disconnected"},
        {R::ServerShutdown, "server shutdown", "server_shutdown"},
        {R::ConnectionTimeout, "connection timeout", "connection_timeout"},
        {R::TransportFailure, "transport failure", "transport_failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.reason), c.text);
        EXPECT_EQ(code(c.reason), c.code);
    }
}

// Replays each sequence on a new lifecycle and compares the end result. In "cancel then fail keeps
// reason", cancel sets the flag and raises the cancel generation to 1; fail then wins the state
// change, but its inner cancel loses, so the counts are 1 and 1 and the reason stays
// ServerShutdown.
TEST(RequestLifecycle, FirstTransitionAndFirstReasonWin) {
    using Op = std::function<void(RequestLifecycle&)>;
    Op finish = [](RequestLifecycle& l) { l.mark_finished(); };
    Op fail = [](RequestLifecycle& l) { l.mark_failed(); };
    Op abandon = [](RequestLifecycle& l) { l.abandon(); };
    auto cancel = [](R r) { return Op([r](RequestLifecycle& l) { l.cancel(r); }); };
    struct Case {
        const char* name;
        S initial;
        std::vector<Op> ops;
        S state;
        std::optional<R> reason;
        // Expected generations, counted from zero: one step for a call that won, none for a call
        // that lost.
        std::uint64_t state_notifications, cancel_notifications;
    } cases[] = {
        {"fresh", S::Active, {}, S::Active, std::nullopt, 0, 0},
        {"fail then finish", S::Active, {fail, finish}, S::Failed, R::TransportFailure, 1, 1},
        {"finish then fail", S::Active, {finish, fail}, S::Finished, std::nullopt, 1, 0},
        {"abandon then finish", S::Active, {abandon, finish, abandon}, S::Abandoned, std::nullopt, 1, 0},
        {"cancel then fail keeps reason", S::Active, {cancel(R::ServerShutdown), fail}, S::Failed, R::ServerShutdown, 1, 1},
        {"two cancels", S::Active, {cancel(R::PeerDisconnected), cancel(R::ConnectionTimeout)}, S::Active,
         R::PeerDisconnected, 0, 1},
        {"cancel does not end", S::Active, {cancel(R::ConnectionTimeout), finish}, S::Finished, R::ConnectionTimeout, 1, 1},
        {"created finished", S::Finished, {fail, abandon}, S::Finished, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lc = RequestLifecycle::create(c.initial);
        for (const auto& op : c.ops) op(*lc);
        EXPECT_EQ(lc->state(), c.state);
        // The flag and the reason must agree: cancelled exactly when a reason is recorded.
        EXPECT_EQ(lc->is_cancelled(), c.reason.has_value());
        EXPECT_EQ(lc->cancellation_reason(), c.reason);
        EXPECT_EQ(lc->state_signal().generation(), c.state_notifications);
        EXPECT_EQ(lc->cancel_signal().generation(), c.cancel_notifications);
    }
}

// Three threads cancel with different reasons while a fourth spins on the flag. Repeated 50 times,
// because a single round may not interleave the threads in a telling way.
TEST(RequestLifecycle, StressConcurrentCancelRecordsOneReasonAndNeverShowsFlagWithoutIt) {
    for (int round = 0; round < 50; ++round) {
        auto lc = RequestLifecycle::create();
        std::atomic<int> winners{0};
        std::atomic<bool> flag_without_reason{false};
        std::thread reader([&] {
            while (!lc->is_cancelled()) {
            }
            // Read right after the flag is first seen set, the moment at which a flag stored ahead
            // of its reason would show.
            if (!lc->cancellation_reason()) flag_without_reason = true;
        });
        std::vector<std::thread> cancellers;
        for (R r : {R::PeerDisconnected, R::ServerShutdown, R::ConnectionTimeout}) {
            // The reason is captured by value, since the loop variable changes while the thread
            // may still be starting.
            cancellers.emplace_back([&, r] { winners += lc->cancel(r) ? 1 : 0; });
        }
        for (auto& t : cancellers) t.join();
        reader.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_FALSE(flag_without_reason.load());
        // Two of the three calls lost, and neither of them may have notified.
        ASSERT_EQ(lc->cancel_signal().generation(), 1u);
    }
}

TEST(RequestLifecycle, AsyncWaitsCompleteOnTransitionOrAtOnce) {
    auto lc = RequestLifecycle::create();
    auto states = run_coro(
        [&](asio::io_context&) -> asio::awaitable<std::vector<S>> {
            std::vector<S> seen;
            // Started without any ordering against the wait below, so the failure may land before,
            // during or after the wait's setup; all must complete it.
            std::thread t([&] { lc->mark_failed(); });
            co_await lc->wait_terminal();
            seen.push_back(lc->state());
            // The state leaves Active before the flag is set, so this wait can still be pending
            // when the first one has completed.
            co_await lc->cancelled();  // mark_failed cancels too
            co_await lc->wait_terminal();  // already terminal: at once
            t.join();
            seen.push_back(lc->state());
            co_return seen;
        },
        2);
    EXPECT_EQ(states, (std::vector<S>{S::Failed, S::Failed}));
    EXPECT_EQ(lc->cancellation_reason(), R::TransportFailure);
}

// Nothing cancels the lifecycle during the race, so the timer has to win and the losing wait has
// to be withdrawn.
TEST(RequestLifecycle, CancelledStaysPendingAndLosesRaceWhileLifecycleLives) {
    auto lc = RequestLifecycle::create();
    auto winner = run_coro([&](asio::io_context&) -> asio::awaitable<std::size_t> {
        // The operator finishes with the first branch to complete and cancels the other; index 1
        // is the sleep.
        auto r = co_await (lc->cancelled() || sleep_for(2ms));
        co_return r.index();
    });
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(lc->cancel(R::ServerShutdown));  // the withdrawn wait is not touched
    EXPECT_EQ(lc->cancel_signal().generation(), 1u);
}

TEST(RequestLifecycle, ReleasingTheLastHandleEndsAPendingWait) {
    auto lc = RequestLifecycle::create();
    auto ec = run_coro([&](asio::io_context& io) -> asio::awaitable<boost::system::error_code> {
        // post never runs its handler inside the call, so the coroutine goes on to start its wait.
        // That wait holds the lifecycle weakly, so this reset drops the last handle.
        asio::post(io, [&] { lc.reset(); });
        // as_tuple returns the error code as a value; plain use_awaitable would throw it.
        auto [e] = co_await lc->wait_terminal(asio::as_tuple(asio::use_awaitable));
        co_return e;
    });
    EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST(RequestLifecycle, BlockingWaitsWithTimeout) {
    auto lc = RequestLifecycle::create();
    // Neither fact holds yet, so this wait and the next run out and return false.
    EXPECT_FALSE(lc->block_until_terminal(Duration{}));
    EXPECT_FALSE(lc->block_until_cancelled(Duration::from_millis(1)));
    // cancel leaves the state Active, so abandon can still make its transition and the final state
    // is Abandoned.
    std::thread t([&] { lc->cancel(R::PeerDisconnected); lc->abandon(); });
    EXPECT_TRUE(lc->block_until_cancelled());
    // The longest Duration must also work as a time-out.
    EXPECT_TRUE(lc->block_until_terminal(Duration::max()));
    t.join();
    EXPECT_EQ(lc->state(), S::Abandoned);
}

// A blocking wait tied to a runtime ends with it, as the server's shutdown
// ends it: during the wait or before it, cancelled with ServerShutdown
// unless a reason came first. While the runtime runs it is a plain wait.
TEST(RequestLifecycle, BlockingCancelWaitEndsWithItsRuntime) {
    // Held in an optional so that the test can destroy the runtime at the end while the handle
    // lives on.
    std::optional<concurrency::Runtime> rt(std::in_place, 2);
    const concurrency::RuntimeHandle handle = rt->handle();
    auto live = RequestLifecycle::create();
    EXPECT_FALSE(live->block_until_cancelled(handle, Duration::from_millis(1)));
    std::thread canceller([&] { live->cancel(R::ConnectionTimeout); });
    EXPECT_TRUE(live->block_until_cancelled(handle, std::nullopt));
    canceller.join();
    EXPECT_EQ(live->cancellation_reason(), R::ConnectionTimeout);

    auto during = RequestLifecycle::create(), timed = RequestLifecycle::create();
    std::atomic<int> waiting{0};
    std::promise<bool> during_result, timed_result;
    std::thread w1([&] {
        waiting.fetch_add(1);
        during_result.set_value(during->block_until_cancelled(handle, std::nullopt));
    });
    std::thread w2([&] {
        waiting.fetch_add(1);
        // An hour is far beyond the test's run, so a quick true can only come from the shutdown.
        timed_result.set_value(timed->block_until_cancelled(handle, Duration::from_secs(3600)));
    });
    while (waiting.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most often the waits are asleep by now; either way they must end
    rt->shutdown();
    w1.join();
    w2.join();
    EXPECT_TRUE(during_result.get_future().get());
    EXPECT_TRUE(timed_result.get_future().get());
    EXPECT_EQ(during->cancellation_reason(), R::ServerShutdown);
    EXPECT_EQ(timed->cancellation_reason(), R::ServerShutdown);

    auto after = RequestLifecycle::create(), earlier = RequestLifecycle::create();
    earlier->cancel(R::PeerDisconnected);
    // These waits start after the shutdown: the first must end at once and record ServerShutdown,
    // the second must keep the reason it already had.
    EXPECT_TRUE(after->block_until_cancelled(handle, Duration{}));
    EXPECT_EQ(after->cancellation_reason(), R::ServerShutdown);
    EXPECT_TRUE(earlier->block_until_cancelled(handle, std::nullopt));
    EXPECT_EQ(earlier->cancellation_reason(), R::PeerDisconnected);
    // Destroys the runtime itself; the handle must still report it as gone.
    rt.reset();
    auto later = RequestLifecycle::create();
    EXPECT_TRUE(later->block_until_cancelled(handle, std::nullopt));
    EXPECT_EQ(later->cancellation_reason(), R::ServerShutdown);
}

// Read as it is polled, a request reads as cancelled once its runtime is
// gone, by the server's shutdown unless a reason came first; while the
// runtime runs, and for a request of no runtime, it reads as it is.
TEST(RequestLifecycle, ARequestOfARuntimeThatIsGoneReadsAsCancelled) {
    std::optional<concurrency::Runtime> rt(std::in_place, 1);
    const concurrency::RuntimeHandle handle = rt->handle(), none;
    auto plain = RequestLifecycle::create(), earlier = RequestLifecycle::create(),
         finished = RequestLifecycle::create(RequestState::Finished);
    earlier->cancel(R::PeerDisconnected);
    EXPECT_FALSE(plain->is_cancelled(handle));
    EXPECT_FALSE(finished->is_cancelled(handle));
    rt->shutdown();
    // Must come before the next line: asking with the real handle cancels the request, after which
    // this would read true as well.
    EXPECT_FALSE(plain->is_cancelled(none));
    EXPECT_TRUE(plain->is_cancelled(handle));
    // Cancellation is separate from the state, so even a Finished request is cancelled by the
    // teardown.
    EXPECT_TRUE(finished->is_cancelled(handle));
    EXPECT_TRUE(earlier->is_cancelled(handle));
    EXPECT_EQ(plain->cancellation_reason(), R::ServerShutdown);
    EXPECT_EQ(finished->cancellation_reason(), R::ServerShutdown);
    EXPECT_EQ(earlier->cancellation_reason(), R::PeerDisconnected);
}

}  // namespace
}  // namespace tarnwick::http
