#include "concurrency/bounded_channel.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

TEST(BoundedChannel, TryEndsKeepOrderCapacityAndClose) {
    BoundedChannel<int> ch(2);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(ch.try_send(a), TrySend::Sent);
    EXPECT_EQ(ch.try_send(b), TrySend::Sent);
    EXPECT_EQ(ch.try_send(c), TrySend::Full);
    EXPECT_EQ(ch.size(), 2u);
    ch.close();
    EXPECT_EQ(ch.try_send(c), TrySend::Closed);
    EXPECT_EQ(ch.try_receive(), 1);
    auto second = ch.blocking_receive();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 2);
    auto end = ch.blocking_receive();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), ChannelError::Closed);
    EXPECT_EQ(display(end.error()), "channel closed");
    EXPECT_FALSE(ch.try_receive().has_value());
}

TEST(BoundedChannel, BlockingEndsTimeOut) {
    BoundedChannel<int> ch(1);
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.blocking_receive(now).error(), ChannelError::TimedOut);
    EXPECT_TRUE(ch.blocking_send(1, now).ok());
    EXPECT_EQ(ch.blocking_send(2, now).error(), ChannelError::TimedOut);
}

TEST(BoundedChannel, CloseWakesEveryWaiter) {
    BoundedChannel<int> empty(1), full(1);
    int x = 0;
    ASSERT_EQ(full.try_send(x), TrySend::Sent);
    std::optional<ChannelError> blocked_error;
    std::thread blocked([&] { blocked_error = empty.blocking_receive().error(); });
    auto codes = run_coro(
        [&](asio::io_context& io) -> asio::awaitable<std::vector<error_code>> {
            asio::post(io, [&] {
                empty.close();
                full.close();
            });
            auto [e1, v] = co_await empty.async_receive(asio::as_tuple(asio::use_awaitable));
            auto [e2] = co_await full.async_send(5, asio::as_tuple(asio::use_awaitable));
            co_return std::vector<error_code>{e1, e2};
        },
        2);
    blocked.join();
    EXPECT_EQ(codes, (std::vector<error_code>{Errc::closed, Errc::closed}));
    EXPECT_EQ(blocked_error, ChannelError::Closed);
    EXPECT_EQ(full.try_receive(), 0);  // what was buffered before the close stays receivable
}

// A blocking end given a release flag ends, as on a closed channel, once
// the flag is set and wake_blocked() called: a receive after what is
// buffered, a send at once; a flag set before the wait ends it too.
TEST(BoundedChannel, ReleasedBlockingEndsEndAsClosed) {
    BoundedChannel<int> empty(1), full(1);
    int x = 7;
    ASSERT_EQ(full.try_send(x), TrySend::Sent);
    std::atomic<bool> released{false};
    std::vector<std::optional<ChannelError>> errors(2);
    std::atomic<int> entered{0};
    std::thread receiver([&] {
        entered.fetch_add(1);
        errors[0] = empty.blocking_receive(std::nullopt, &released).error();
    });
    std::thread sender([&] {
        entered.fetch_add(1);
        errors[1] = full.blocking_send(1, std::nullopt, &released).error();
    });
    while (entered.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // most often parked by now; either way they must end
    released.store(true);
    empty.wake_blocked();
    full.wake_blocked();
    receiver.join();
    sender.join();
    EXPECT_EQ(errors, (std::vector<std::optional<ChannelError>>{ChannelError::Closed, ChannelError::Closed}));
    EXPECT_FALSE(full.is_closed());
    EXPECT_EQ(full.blocking_receive(std::nullopt, &released).value(), 7);  // buffered: still received
    EXPECT_EQ(full.blocking_receive(std::nullopt, &released).error(), ChannelError::Closed);
}

TEST(BoundedChannel, CancelledWaitsLoseNothing) {
    BoundedChannel<int> ch(1);
    auto winners = run_coro([&](asio::io_context&) -> asio::awaitable<std::vector<std::size_t>> {
        auto r1 = co_await (ch.async_receive(asio::use_awaitable) || sleep_for(1ms));
        co_await ch.async_send(7, asio::use_awaitable);
        auto r2 = co_await (ch.async_send(8, asio::use_awaitable) || sleep_for(1ms));
        co_return std::vector<std::size_t>{r1.index(), r2.index()};
    });
    EXPECT_EQ(winners, (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(ch.try_receive(), 7);
    EXPECT_FALSE(ch.try_receive().has_value());  // the cancelled send put nothing in
}

// A foreign thread feeds items while a coroutine keeps racing its receive
// against a zero timer on one thread: every item arrives once, in order.
TEST(BoundedChannel, StressRacedReceivesFromBlockingSender) {
    constexpr int kItems = 3000;
    BoundedChannel<int> ch(16);
    auto got = run_coro([&](asio::io_context&) -> asio::awaitable<std::vector<int>> {
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) ASSERT_TRUE(ch.blocking_send(i).ok());
            ch.close();
        });
        std::vector<int> out;
        for (;;) {
            auto r = co_await (ch.async_receive(asio::as_tuple(asio::use_awaitable)) || sleep_for(0ms));
            if (r.index() == 1) continue;
            auto [ec, v] = std::get<0>(r);
            if (ec) break;
            out.push_back(v);
        }
        producer.join();
        co_return out;
    });
    ASSERT_EQ(got.size(), std::size_t{kItems});
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// Coroutines on two threads send, a foreign thread receives with the
// blocking end: nothing lost or duplicated.
TEST(BoundedChannel, StressAsyncSendersBlockingReceiver) {
    constexpr int kSenders = 4, kEach = 500;
    BoundedChannel<int> ch(4);
    long long sum = 0;
    int count = 0;
    std::thread consumer([&] {
        for (;;) {
            auto r = ch.blocking_receive();
            if (!r.ok()) break;
            sum += *r;
            ++count;
        }
    });
    run_coro(
        [&](asio::io_context& io) -> asio::awaitable<int> {
            std::atomic<int> done{0};
            for (int s = 0; s < kSenders; ++s) {
                asio::co_spawn(io, [&, s]() -> asio::awaitable<void> {
                    for (int i = 0; i < kEach; ++i) co_await ch.async_send(s * kEach + i, asio::use_awaitable);
                    done.fetch_add(1);
                }, asio::detached);
            }
            while (done.load() < kSenders) co_await sleep_for(1ms);
            ch.close();
            co_return 0;
        },
        2);
    consumer.join();
    constexpr int n = kSenders * kEach;
    EXPECT_EQ(count, n);
    EXPECT_EQ(sum, static_cast<long long>(n) * (n - 1) / 2);
}

// An io_context's executor that lingers before each post: it widens the
// moment in which a completion from another thread has claimed a parked
// handler but not yet handed it to the context.
template <class Inner>
struct LingeringExecutor {
    static constexpr auto kLinger = std::chrono::milliseconds(1);
    Inner inner;

    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    LingeringExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    auto require(asio::execution::outstanding_work_t::tracked_t t) const {
        return LingeringExecutor<decltype(asio::require(inner, t))>{asio::require(inner, t)};
    }
    template <class F>
    void execute(F&& f) const {
        std::this_thread::sleep_for(kLinger);
        asio::require(inner, asio::execution::blocking.never).execute(std::forward<F>(f));
    }
    friend bool operator==(const LingeringExecutor& a, const LingeringExecutor& b) noexcept { return a.inner == b.inner; }
    friend bool operator!=(const LingeringExecutor& a, const LingeringExecutor& b) noexcept { return !(a == b); }
};

// Receives until the channel fails, counting the items.
struct CountingReceiver {
    std::shared_ptr<BoundedChannel<int>> ch;
    LingeringExecutor<asio::io_context::executor_type> ex;
    std::atomic<int>* received;
    void operator()(error_code ec, int) {
        if (ec) return;
        received->fetch_add(1, std::memory_order_release);
        auto next = ch;
        next->async_receive(asio::bind_executor(ex, CountingReceiver{std::move(ch), ex, received}));
    }
    void start() { ch->async_receive(asio::bind_executor(ex, CountingReceiver{ch, ex, received})); }
};

// A foreign thread keeps completing a receive while the context the receive
// waits on is stopped and destroyed: a completion under way during the
// teardown must never reach the context once it is gone.
TEST(BoundedChannel, BlockingSenderOutlivesTheReceiversContext) {
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        auto ch = std::make_shared<BoundedChannel<int>>(1);
        std::atomic<int> received{0};
        std::atomic<bool> stop{false};
        auto io = std::make_unique<asio::io_context>(1);
        CountingReceiver{ch, {io->get_executor()}, &received}.start();
        std::thread runner([&io] { io->run(); });
        std::thread sender([ch, &stop] {
            for (int i = 0; !stop.load(std::memory_order_acquire); ++i) (void)ch->try_send(i);
        });
        while (received.load(std::memory_order_acquire) < 1 + round % 3) std::this_thread::yield();
        io->stop();
        runner.join();
        io.reset();
        stop.store(true, std::memory_order_release);
        sender.join();
        EXPECT_GE(received.load(), 1);
    }
}

}  // namespace
}  // namespace tarnwick::concurrency
