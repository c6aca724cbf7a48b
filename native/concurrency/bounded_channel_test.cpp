#include "concurrency/bounded_channel.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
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

}  // namespace
}  // namespace tarnwick::concurrency
