#include "connection/activity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "events/testing_sinks.hpp"

namespace tarnwick::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine to its end on the given context.
template <class Make>
auto run_on_strand(asio::io_context& io, Make make) {
    auto fut = asio::co_spawn(asio::make_strand(io), make(), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

TEST(Activity, EarlierDeadline) {
    const Instant t = Clock::now();
    const Instant u = t + 1s;
    struct Case {
        std::optional<Instant> a, b, want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, t, t}, {t, std::nullopt, t}, {std::nullopt, std::nullopt, std::nullopt},
        {u, t, t},           {t, u, t},           {t, t, t},
    };
    for (const auto& c : cases) EXPECT_EQ(earlier_deadline(c.a, c.b), c.want);
    EXPECT_EQ(checked_deadline(t, Duration::max()), std::nullopt);
    EXPECT_EQ(checked_deadline(t, Duration::from_secs(1)), u);
}

// Counts its wake-ups. Each comes with the waker's only reference to it (the
// test holds the other), to be let go of where the hook lives.
struct CountingWake final : ConnectionWake {
    int woken = 0;
    void wake_owned(std::shared_ptr<ConnectionWake>&& self) override {
        EXPECT_EQ(self.get(), this);
        EXPECT_EQ(self.use_count(), 2);
        ++woken;
    }
    int woken_here = 0;
    void wake_here() override { ++woken_here; }
};

TEST(Activity, CountsInstantsAndWakesOnACloseRequest) {
    auto a = ConnectionActivity::create();
    const auto start = a->snapshot();
    EXPECT_EQ(start.last_activity, a->started());
    EXPECT_EQ(start.last_write_progress, a->started());

    a->record_read(0);
    a->record_write(0);
    EXPECT_EQ(a->snapshot().last_activity, a->started());
    EXPECT_EQ(a->snapshot().last_write_progress, a->started());

    a->finish_write();
    a->finish_deferred_body();
    EXPECT_EQ(a->snapshot().writing, 0u);
    EXPECT_EQ(a->snapshot().deferred_bodies, 0u);

    EXPECT_EQ(a->start_response(), 0u);
    EXPECT_EQ(a->start_response(), 1u);
    EXPECT_EQ(a->snapshot().writing, 2u);
    EXPECT_EQ(a->snapshot().responses_started, 2u);

    EXPECT_FALSE(a->take_close_request());
    a->request_close();  // nobody to wake yet
    auto hook = std::make_shared<CountingWake>();
    a->on_close_request(hook);
    EXPECT_EQ(hook->woken, 0);
    EXPECT_TRUE(a->take_close_request());
    EXPECT_FALSE(a->take_close_request());
    a->request_close();
    a->request_close();
    EXPECT_EQ(hook->woken, 2);  // every request wakes the driver
    EXPECT_TRUE(a->take_close_request());
    hook.reset();
    a->request_close();  // a driver that has gone is not woken
    EXPECT_TRUE(a->take_close_request());
}

TEST(Activity, InFlightGuardReleasesOnce) {
    auto a = ConnectionActivity::create();
    concurrency::PermitPool pool(1);
    {
        InFlightGuard g = a->begin_request();
        g.set_permit(*pool.try_acquire());
        EXPECT_EQ(a->snapshot().in_flight, 1u);
        EXPECT_EQ(pool.available(), 0u);
        InFlightGuard moved = std::move(g);
        moved.release();
        EXPECT_EQ(a->snapshot().in_flight, 0u);
        EXPECT_EQ(pool.available(), 1u);
        moved.release();
    }
    EXPECT_EQ(a->snapshot().in_flight, 0u);
    {
        InFlightGuard dropped = a->begin_request();  // abandoned before its response
        dropped.set_permit(*pool.try_acquire());
    }
    EXPECT_EQ(a->snapshot().in_flight, 0u);
    EXPECT_EQ(pool.available(), 1u);
}

TEST(Activity, RegistryCancelsLiveRequestsOnce) {
    auto sink = std::make_shared<events::testing::RecordingSink>();
    const events::EventEmitter emitter(sink);
    RequestRegistry registry;
    auto first = http::RequestLifecycle::create();
    auto second = http::RequestLifecycle::create();
    registry.register_request(first);
    registry.register_request(second);
    registry.register_request(http::RequestLifecycle::create());  // released at once: skipped
    second.reset();
    registry.register_request(http::RequestLifecycle::create());  // prunes both released ones
    EXPECT_EQ(registry.size(), 2u);

    registry.cancel_all(http::CancellationReason::ServerShutdown, 4, emitter);
    registry.cancel_all(http::CancellationReason::PeerDisconnected, 4, emitter);
    EXPECT_EQ(first->cancellation_reason(), http::CancellationReason::ServerShutdown);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{
                                 "[DEBUG] request_lifecycle_runtime_cancel: request lifecycle cancelled: server "
                                 "shutdown conn=4"});

    RequestRegistry other;
    auto lc = http::RequestLifecycle::create();
    other.register_request(lc);
    other.cancel_all(http::CancellationReason::PeerDisconnected, 5, emitter);
    EXPECT_EQ(sink->lines().back(), "[DEBUG] request_lifecycle_peer_disconnect: request lifecycle peer disconnect conn=5");
}

TEST(Activity, RegistryLetsGoOfEndedRequests) {
    auto sink = std::make_shared<events::testing::RecordingSink>();
    const events::EventEmitter emitter(sink);
    RequestRegistry registry;
    auto live = http::RequestLifecycle::create();
    auto ended = http::RequestLifecycle::create();
    registry.register_request(live);
    registry.register_request(ended);
    ended.reset();
    registry.release_ended();
    EXPECT_EQ(registry.size(), 1u);
    // The live one is still cancelled; the ended one is nobody's now.
    registry.cancel_all(http::CancellationReason::ServerShutdown, 6, emitter);
    EXPECT_EQ(live->cancellation_reason(), http::CancellationReason::ServerShutdown);
    EXPECT_EQ(sink->lines().size(), 1u);
    live.reset();
    registry.release_ended();
    EXPECT_EQ(registry.size(), 0u);
    // A connection that serves again registers afresh.
    auto next = http::RequestLifecycle::create();
    registry.register_request(next);
    registry.cancel_all(http::CancellationReason::PeerDisconnected, 6, emitter);
    EXPECT_EQ(next->cancellation_reason(), http::CancellationReason::PeerDisconnected);

    // The first record's request ends while a later one lives: the next
    // request takes its room, and no live request is forgotten.
    auto later = http::RequestLifecycle::create();
    registry.register_request(later);
    next.reset();
    auto newest = http::RequestLifecycle::create();
    registry.register_request(newest);
    EXPECT_EQ(registry.size(), 2u);
    registry.cancel_all(http::CancellationReason::ServerShutdown, 7, emitter);
    EXPECT_EQ(later->cancellation_reason(), http::CancellationReason::ServerShutdown);
    EXPECT_EQ(newest->cancellation_reason(), http::CancellationReason::ServerShutdown);
    later.reset();
    newest.reset();
    registry.release_ended();
    EXPECT_EQ(registry.size(), 0u);
}

TEST(Activity, ShutdownNoticeWakesItsHookOnceOnItsExecutor) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto run = [&] {
        io.restart();
        io.poll();
    };
    // Hooked before the trigger: woken by it, once however often it comes,
    // and only on the hook's executor.
    auto notice = std::make_shared<ShutdownNotice>();
    auto early = std::make_shared<CountingWake>();
    notice->on_trigger(strand, early);
    EXPECT_FALSE(notice->is_triggered());
    notice->trigger();
    notice->trigger();
    EXPECT_TRUE(notice->is_triggered());
    EXPECT_EQ(early->woken_here, 0);
    run();
    EXPECT_EQ(early->woken_here, 1);
    // Hooked after it: woken at once (posted).
    auto late = std::make_shared<CountingWake>();
    notice->on_trigger(strand, late);
    run();
    EXPECT_EQ(late->woken_here, 1);
    EXPECT_EQ(early->woken_here, 1);
}

// A shutdown sent after the hook's context has gone (a server stopped from
// another thread) reaches nothing of it: the notice outlives the context,
// and so does the hook.
TEST(Activity, ShutdownNoticeAfterItsContextIsGoneDoesNothing) {
    auto notice = std::make_shared<ShutdownNotice>();
    auto hook = std::make_shared<CountingWake>();
    {
        asio::io_context io;
        notice->on_trigger(asio::make_strand(io), hook);
    }
    notice->trigger();
    EXPECT_TRUE(notice->is_triggered());
    EXPECT_EQ(hook->woken_here, 0);
    EXPECT_EQ(hook.use_count(), 1);
}

TEST(Activity, TunnelWaits) {
    asio::io_context io;  // outlives the activity, whose task set keeps its executor

    auto a = ConnectionActivity::create();
    EXPECT_EQ(a->tunnel_task_count(), 0u);
    EXPECT_TRUE(run_on_strand(io, [&] { return a->wait_for_tunnels(Clock::now() - 1s); }));

    // One task that ends by itself, one that runs until it is stopped.
    const bool all_ended = run_on_strand(io, [&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        a->spawn_tunnel_task(ex, []() -> asio::awaitable<void> { co_return; }());
        a->spawn_tunnel_task(ex, []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::use_awaitable);
        }());
        EXPECT_GE(a->tunnel_task_count(), 1u);
        co_return co_await a->wait_for_tunnels(Clock::now() + 20ms);
    });
    EXPECT_FALSE(all_ended);
    EXPECT_EQ(a->tunnel_task_count(), 0u);
    EXPECT_TRUE(run_on_strand(io, [&] { return a->wait_for_tunnels(std::nullopt); }));
}

}  // namespace
}  // namespace tarnwick::connection
