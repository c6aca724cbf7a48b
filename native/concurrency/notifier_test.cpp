#include "concurrency/notifier.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

TEST(Notifier, WaitCompletesOnNotifyFromAnotherThread) {
    Notifier n;
    auto gen = run_coro([&](asio::io_context&) -> asio::awaitable<std::uint64_t> {
        std::uint64_t seen = n.generation();
        std::thread t([&] { n.notify_all(); });
        co_await n.async_wait_changed(seen, asio::use_awaitable);
        t.join();
        co_return n.generation();
    });
    EXPECT_EQ(gen, 1u);
}

TEST(Notifier, StaleGenerationCompletesAtOnce) {
    Notifier n;
    n.notify_all();
    n.notify_all();
    auto gen = run_coro([&](asio::io_context&) -> asio::awaitable<std::uint64_t> {
        co_await n.async_wait_changed(0, asio::use_awaitable);
        co_return n.generation();
    });
    EXPECT_EQ(gen, 2u);
}

TEST(Notifier, CancelledWaitLosesTheRaceAndLeavesNoWaiter) {
    Notifier n;
    auto winner = run_coro([&](asio::io_context&) -> asio::awaitable<std::size_t> {
        auto r = co_await (n.async_wait_changed(n.generation(), asio::use_awaitable) || sleep_for(1ms));
        co_return r.index();
    });
    EXPECT_EQ(winner, 1u);
    n.notify_all();  // nobody left to wake: must not touch the finished coroutine
    EXPECT_EQ(n.generation(), 1u);
}

TEST(Notifier, DestroyedWhileWaitingAbortsTheWait) {
    auto n = std::make_unique<Notifier>();
    auto ec = run_coro([&](asio::io_context& io) -> asio::awaitable<error_code> {
        asio::post(io, [&] { n.reset(); });
        auto [e] = co_await n->async_wait_changed(0, asio::as_tuple(asio::use_awaitable));
        co_return e;
    });
    EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST(Notifier, BlockingWait) {
    Notifier n;
    EXPECT_FALSE(n.wait_changed(0, std::chrono::steady_clock::now()));
    std::thread t([&] { n.notify_all(); });
    EXPECT_TRUE(n.wait_changed(0));
    t.join();
    EXPECT_TRUE(n.wait_changed(0, std::chrono::steady_clock::now()));
}

// A notifier makes its waiting side on its first wait: that wait, blocking or
// not, races a notification from another thread and must end either way.
TEST(Notifier, FirstWaitRacingANotificationEnds) {
    constexpr int kRounds = 300;
    // Both sides start together, so the notification lands as the wait begins:
    // the notifying thread is running before it is let go.
    auto notify_on = [](Notifier& n, std::atomic<bool>& go) {
        std::atomic<bool> running{false};
        std::thread t([&n, &go, &running] {
            running.store(true);
            while (!go.load()) {
            }
            n.notify_all();
        });
        while (!running.load()) {
        }
        return t;
    };
    for (int r = 0; r < kRounds; ++r) {
        Notifier n;
        std::atomic<bool> go{false};
        const std::uint64_t seen = n.generation();
        std::thread t = notify_on(n, go);
        go.store(true);
        EXPECT_TRUE(n.wait_changed(seen));  // a lost wake-up hangs here
        t.join();
    }
    for (int r = 0; r < kRounds; ++r) {
        Notifier n;
        std::atomic<bool> go{false};
        auto gen = run_coro([&](asio::io_context&) -> asio::awaitable<std::uint64_t> {
            const std::uint64_t seen = n.generation();
            std::thread t = notify_on(n, go);
            go.store(true);
            co_await n.async_wait_changed(seen, asio::use_awaitable);
            t.join();
            co_return n.generation();
        });
        ASSERT_EQ(gen, 1u);
    }
}

// A blocking wait that something else may end (a flag set, then
// wake_blocked()): the release, racing the wait's start or landing while it
// sleeps, ends it without a change of generation, and leaves it false.
TEST(Notifier, ReleasedBlockingWaitEnds) {
    constexpr int kRounds = 300;
    for (int r = 0; r < kRounds; ++r) {
        Notifier n;
        std::atomic<bool> released{false}, go{false};
        std::thread t([&] {
            while (!go.load()) {
            }
            released.store(true);
            n.wake_blocked();
        });
        go.store(true);
        EXPECT_FALSE(n.wait_changed(0, std::nullopt, released));  // a lost release hangs here
        t.join();
        EXPECT_EQ(n.generation(), 0u);
    }
    // A change still ends it, true, while the flag stays down.
    Notifier n;
    std::atomic<bool> released{false};
    std::thread t([&] { n.notify_all(); });
    EXPECT_TRUE(n.wait_changed(0, std::nullopt, released));
    t.join();
    EXPECT_FALSE(n.wait_changed(1, std::chrono::steady_clock::now(), released));
}

// Many notifiers, one watcher that re-checks a counter: the watcher must end
// having seen the final count (no lost wake-up between check and wait).
TEST(Notifier, StressNoLostWakeUp) {
    constexpr int kThreads = 4, kRounds = 500;
    Notifier n;
    std::atomic<int> counter{0};
    int seen_final = run_coro(
        [&](asio::io_context&) -> asio::awaitable<int> {
            std::vector<std::thread> producers;
            for (int i = 0; i < kThreads; ++i) {
                producers.emplace_back([&] {
                    for (int r = 0; r < kRounds; ++r) {
                        counter.fetch_add(1);
                        n.notify_all();
                    }
                });
            }
            for (;;) {
                auto gen = n.generation();
                if (counter.load() == kThreads * kRounds) break;
                co_await n.async_wait_changed(gen, asio::use_awaitable);
            }
            for (auto& t : producers) t.join();
            co_return counter.load();
        },
        2);
    EXPECT_EQ(seen_final, kThreads * kRounds);
    EXPECT_EQ(n.generation(), std::uint64_t{kThreads * kRounds});
}

}  // namespace
}  // namespace tarnwick::concurrency
