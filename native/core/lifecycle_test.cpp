// Lifecycle transitions, their signals and events, and racing callers.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/lifecycle.hpp"
#include "core/test_capture_sink.hpp"

namespace tarnwick::core {
namespace {

using S = LifecycleState;

// One value for each transition method, so that a table row can name the call that apply() makes.
enum class Op { Start, MarkRunning, BeginDrain, MarkStopped, MarkFailed };

// Brings a fresh lifecycle to `s` along a legal path.
void drive_to(Lifecycle& lc, S s, const events::EventEmitter& emitter) {
    // Draining and Stopped build on the state before them: Stopped runs start, mark_running,
    // begin_drain and mark_stopped in turn, while Failed is reached from Created in one step. A
    // failed ASSERT leaves only this helper, so the caller checks the state it got.
    switch (s) {
        case S::Created: return;
        case S::Starting: ASSERT_TRUE(lc.start()); return;
        case S::Running: ASSERT_TRUE(lc.start()); ASSERT_TRUE(lc.mark_running()); return;
        case S::Draining: drive_to(lc, S::Running, emitter); lc.begin_drain(emitter); return;
        case S::Stopped: drive_to(lc, S::Draining, emitter); ASSERT_TRUE(lc.mark_stopped()); return;
        case S::Failed: lc.mark_failed(); return;
    }
}

// Reduces every operation to one comparable string: the error's display text, or empty on success.
// begin_drain() and mark_failed() return nothing, so their rows expect an empty text even where
// the call changes nothing.
std::string apply(Lifecycle& lc, Op op, const events::EventEmitter& emitter) {
    auto text = [](const Result<void, ServerError>& r) { return r ? std::string() : r.error().display(); };
    switch (op) {
        case Op::Start: return text(lc.start());
        case Op::MarkRunning: return text(lc.mark_running());
        case Op::BeginDrain: lc.begin_drain(emitter); return {};
        case Op::MarkStopped: return text(lc.mark_stopped());
        case Op::MarkFailed: lc.mark_failed(); return {};
    }
    return {};
}

TEST(Lifecycle, StateNames) {
    const std::pair<S, const char*> names[] = {{S::Created, "created"},   {S::Starting, "starting"},
                                               {S::Running, "running"},   {S::Draining, "draining"},
                                               {S::Stopped, "stopped"},   {S::Failed, "failed"}};
    for (auto [s, name] : names) EXPECT_EQ(display(s), name);
    // Pins the last number, so that inserting a state before Failed is noticed.
    EXPECT_EQ(static_cast<int>(S::Failed), 5);
}

// Six starting states times five operations give thirty rows, so each pair is covered, refusals
// included. For example, begin_drain from Starting must end in Stopped with both notifiers
// signalled and no event, whereas from Running it must end in Draining with the event alone.
TEST(Lifecycle, StateByOperationTable) {
    struct Case {
        S from;
        Op op;
        S to;
        const char* error;  // display text, empty on success
        bool watch;         // the state watch was signalled
        bool broadcast;     // the change broadcast was signalled
        bool draining_event;
    } cases[] = {
        {S::Created, Op::Start, S::Starting, "", false, false, false},
        {S::Starting, Op::Start, S::Starting, "server already started", false, false, false},
        {S::Running, Op::Start, S::Running, "server already started", false, false, false},
        {S::Draining, Op::Start, S::Draining, "configuration error: cannot start: server is in draining state", false, false, false},
        {S::Stopped, Op::Start, S::Stopped, "configuration error: cannot start: server is in stopped state", false, false, false},
        {S::Failed, Op::Start, S::Failed, "configuration error: cannot start: server is in failed state", false, false, false},

        {S::Created, Op::MarkRunning, S::Created, "configuration error: cannot mark running: server is in created state", false, false, false},
        {S::Starting, Op::MarkRunning, S::Running, "", true, false, false},
        {S::Running, Op::MarkRunning, S::Running, "configuration error: cannot mark running: server is in running state", false, false, false},
        {S::Draining, Op::MarkRunning, S::Draining, "configuration error: cannot mark running: server is in draining state", false, false, false},
        {S::Stopped, Op::MarkRunning, S::Stopped, "configuration error: cannot mark running: server is in stopped state", false, false, false},
        {S::Failed, Op::MarkRunning, S::Failed, "configuration error: cannot mark running: server is in failed state", false, false, false},

        {S::Created, Op::BeginDrain, S::Stopped, "", true, true, false},
        {S::Starting, Op::BeginDrain, S::Stopped, "", true, true, false},
        {S::Running, Op::BeginDrain, S::Draining, "", false, false, true},
        {S::Draining, Op::BeginDrain, S::Draining, "", false, false, false},
        {S::Stopped, Op::BeginDrain, S::Stopped, "", false, false, false},
        {S::Failed, Op::BeginDrain, S::Failed, "", false, false, false},

        {S::Created, Op::MarkStopped, S::Created, "configuration error: cannot stop: server is in created state", false, false, false},
        {S::Starting, Op::MarkStopped, S::Starting, "configuration error: cannot stop: server is in starting state", false, false, false},
        {S::Running, Op::MarkStopped, S::Running, "configuration error: cannot stop: server is in running state", false, false, false},
        {S::Draining, Op::MarkStopped, S::Stopped, "", false, true, false},
        {S::Stopped, Op::MarkStopped, S::Stopped, "", false, false, false},
        {S::Failed, Op::MarkStopped, S::Failed, "", false, false, false},

        {S::Created, Op::MarkFailed, S::Failed, "", true, true, false},
        {S::Starting, Op::MarkFailed, S::Failed, "", true, true, false},
        {S::Running, Op::MarkFailed, S::Failed, "", true, true, false},
        {S::Draining, Op::MarkFailed, S::Failed, "", true, true, false},
        {S::Stopped, Op::MarkFailed, S::Stopped, "", false, false, false},
        {S::Failed, Op::MarkFailed, S::Failed, "", false, false, false},
    };
    // Each row gets its own lifecycle and emitter, so no state, generation or event carries over
    // from the row before.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        testing::CapturingEmitter out;
        Lifecycle lc;
        drive_to(lc, c.from, out.emitter);
        ASSERT_EQ(lc.state(), c.from) << "case " << i;
        // Driving to Draining or Stopped already emitted a draining event; it is dropped here so
        // that only the operation under test is counted.
        out.sink->take();
        // The generations are read after the drive for the same reason: reaching Running, for one,
        // has already signalled the state watch. The checks below compare against these values,
        // not against zero.
        const auto watch_before = lc.state_watch().generation();
        const auto broadcast_before = lc.change_broadcast().generation();

        EXPECT_EQ(apply(lc, c.op, out.emitter), c.error) << "case " << i;
        EXPECT_EQ(lc.state(), c.to) << "case " << i;
        EXPECT_EQ(lc.state_watch().generation() != watch_before, c.watch) << "case " << i;
        // The exact difference is checked, so a transition that broadcast twice would fail as well
        // as one that stayed silent.
        EXPECT_EQ(lc.change_broadcast().generation() - broadcast_before, c.broadcast ? 1u : 0u) << "case " << i;
        const auto events = out.sink->take();
        ASSERT_EQ(events.size(), c.draining_event ? 1u : 0u) << "case " << i;
        if (c.draining_event) {
            EXPECT_EQ(events[0].severity, events::Severity::Info);
            EXPECT_EQ(events[0].kind, events::EventKind::DrainingStarted);
            EXPECT_EQ(events[0].message, "draining in-flight connections");
            EXPECT_TRUE(events[0].fields.empty());
        }
    }
}

// Repeats each closing call to show that it adds nothing. The watch moves once at mark_running(),
// the first begin_drain() emits the one event, and the first mark_stopped() makes the one
// broadcast.
TEST(Lifecycle, NormalLifeBroadcastsOnce) {
    testing::CapturingEmitter out;
    Lifecycle lc;
    ASSERT_TRUE(lc.start());
    ASSERT_TRUE(lc.mark_running());
    lc.begin_drain(out.emitter);
    lc.begin_drain(out.emitter);
    ASSERT_TRUE(lc.mark_stopped());
    ASSERT_TRUE(lc.mark_stopped());
    // Stopped is terminal, so a late failure neither changes the state nor signals.
    lc.mark_failed();
    EXPECT_EQ(lc.state(), S::Stopped);
    EXPECT_EQ(lc.change_broadcast().generation(), 1u);
    EXPECT_EQ(lc.state_watch().generation(), 1u);  // running only
    EXPECT_EQ(out.sink->take().size(), 1u);
}

// Eight threads drain the same running server. One exchange from Running succeeds and emits; the
// other threads find Draining, at the first read or after a lost exchange, and return silently.
// Fifty rounds give the race more chances to vary.
TEST(Lifecycle, RacingDrainsEmitOneEvent) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        testing::CapturingEmitter out;
        Lifecycle lc;
        ASSERT_TRUE(lc.start());
        ASSERT_TRUE(lc.mark_running());
        // Holds the threads until all are created, so that their calls overlap instead of running
        // one after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                lc.begin_drain(out.emitter);
            });
        go = true;
        // The threads use `lc` and `out` by reference, so they must end before the checks and
        // before the round destroys both.
        for (auto& t : threads) t.join();
        EXPECT_EQ(lc.state(), S::Draining);
        EXPECT_EQ(out.sink->take().size(), 1u);
    }
}

// The drain may find Starting or Running, and both orders are legal. What must hold is that the
// result of mark_running() agrees with the final state, the events and the broadcasts.
TEST(Lifecycle, DrainRacingStartupEndsConsistently) {
    for (int round = 0; round < 50; ++round) {
        testing::CapturingEmitter out;
        Lifecycle lc;
        ASSERT_TRUE(lc.start());
        std::thread drainer([&] { lc.begin_drain(out.emitter); });
        // This runs on the test thread while the drainer is at work, and its result tells which
        // side won.
        const bool ran = lc.mark_running().ok();
        drainer.join();
        // Either the drain came first (early stop, running refused) or after.
        EXPECT_EQ(lc.state(), ran ? S::Draining : S::Stopped);
        // If running came first, the drain emits its event and nothing is broadcast, as the server
        // is still draining. If the drain came first, the early stop broadcasts once and emits no
        // event.
        EXPECT_EQ(out.sink->take().size(), ran ? 1u : 0u);
        EXPECT_EQ(lc.change_broadcast().generation(), ran ? 0u : 1u);
    }
}

// Shows the watcher's loop: read the generation, check the state, wait for a change, and start
// again on each wake-up.
TEST(Lifecycle, AsyncWatcherWakesOnRunning) {
    boost::asio::io_context io;
    auto lc = Lifecycle::create();
    ASSERT_TRUE(lc->start());
    std::vector<S> seen;
    // A std::function lets the lambda call itself by name. The pending handler refers to it, so it
    // has to live until io.run() returns.
    std::function<void()> watch = [&] {
        // Taken before the state is read. Were the order reversed, a change between the two reads
        // would already be counted in the generation, and the wait would miss it.
        const auto gen = lc->state_watch().generation();
        const S s = lc->state();
        if (s != S::Created && s != S::Starting) {
            seen.push_back(s);
            return;
        }
        // Bound to `io`, so the handler runs inside io.run() on the test thread and `seen` needs
        // no lock.
        lc->state_watch().async_wait_changed(gen, boost::asio::bind_executor(io, [&](boost::system::error_code ec) {
                                                 if (!ec) watch();
                                             }));
    };
    // The state is still Starting here, so this first call records nothing and leaves a wait
    // pending before the runner thread starts.
    watch();
    std::thread runner([&] { ASSERT_TRUE(lc->mark_running()); });
    // With the runner joined, the change has already happened when the handler gets to run, so it
    // reads Running.
    runner.join();
    io.run();
    // One entry shows that the watcher stopped after Running and did not wait again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], S::Running);
}

}  // namespace
}  // namespace tarnwick::core
