#include "connection/deferred_body.hpp"

#include "concurrency/test_support.hpp"
#include "events/testing_sinks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::connection {
namespace {

namespace asio = boost::asio;
using concurrency::testing::run_coro;
using http::CancellationReason;
using http::RequestLifecycle;
using http::RequestState;

struct DeadlineRun {
    RequestState state;
    std::optional<CancellationReason> reason;
    bool close_requested;
    std::size_t warnings;
};

// Runs the body-read deadline task once its deadline has passed, with
// `during` running on another thread meanwhile (it may end the body).
template <class During>
DeadlineRun run_deadline(std::shared_ptr<RequestLifecycle> lc, During during) {
    auto sink = std::make_shared<events::testing::RecordingSink>();
    auto activity = ConnectionActivity::create();
    std::thread other(during);
    run_coro([&](asio::io_context&) {
        return deferred_body::read_with_timeout(lc, Clock::now(), activity, 7, events::EventEmitter(sink));
    });
    other.join();
    std::size_t warnings = 0;
    for (const auto& line : sink->lines()) warnings += line.find("deferred body read timeout") != std::string::npos;
    return {lc->state(), lc->cancellation_reason(), activity->take_close_request(), warnings};
}

TEST(DeferredBody, DeadlineFailsAndCancelsOnlyABodyStillActive) {
    // A body still being read at the deadline fails, its consumer learns it
    // was a connection time-out, and the connection is asked to close.
    auto active = run_deadline(RequestLifecycle::create(), [] {});
    EXPECT_EQ(active.state, RequestState::Failed);
    EXPECT_EQ(active.reason, CancellationReason::ConnectionTimeout);
    EXPECT_TRUE(active.close_requested);
    EXPECT_EQ(active.warnings, 2u);

    auto ended = RequestLifecycle::create();
    ended->mark_finished();
    auto finished = run_deadline(ended, [] {});
    EXPECT_EQ(finished.state, RequestState::Finished);
    EXPECT_FALSE(finished.reason);
    EXPECT_FALSE(finished.close_requested);
    EXPECT_EQ(finished.warnings, 0u);

    // The body's reader finishes it the moment it sees anything change: a
    // body that ends that way is never left cancelled, and a timed-out one
    // can no longer be finished.
    for (int i = 0; i < 200; ++i) {
        auto lc = RequestLifecycle::create();
        auto run = run_deadline(lc, [lc] {
            while (!lc->is_cancelled() && lc->state() == RequestState::Active) std::this_thread::yield();
            lc->mark_finished();
        });
        if (run.state == RequestState::Finished) {
            ASSERT_FALSE(run.reason) << "iteration " << i;
            ASSERT_FALSE(run.close_requested);
            ASSERT_EQ(run.warnings, 0u);
        } else {
            ASSERT_EQ(run.state, RequestState::Failed) << "iteration " << i;
            ASSERT_EQ(run.reason, CancellationReason::ConnectionTimeout);
            ASSERT_TRUE(run.close_requested);
        }
    }
}

}  // namespace
}  // namespace tarnwick::connection
