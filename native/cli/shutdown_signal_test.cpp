/*
 * Tests the signal channel alone, then the signal task with real signals, and last the disposition
 * guard. A Harness runs the receiver on its own io_context and keeps the receipt. The tests first
 * poll the context, which brings the coroutines to their waits, then cause an event and run the
 * context until no work is left.
 */
#include "cli/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::cli::shutdown {
namespace {

struct Harness {
    asio::io_context ctx;
    std::optional<Receipt> receipt;

    // The receiver moves into the coroutine, but the result is written through a reference, so the
    // Harness must outlive the run.
    void receive(SignalReceiver rx) {
        asio::co_spawn(
            ctx, [](SignalReceiver r, std::optional<Receipt>& out) -> asio::awaitable<void> { out = co_await r.recv(); }(
                     std::move(rx), receipt),
            [](std::exception_ptr e) {
                // Thrown out of the context's run or poll call, which makes the test fail.
                if (e) std::rethrow_exception(e);
            });
    }
};

TEST(SignalChannel, ReceiptBySends) {
    for (int sends : {0, 1, 2, 3}) {
        Harness h;
        std::optional<Receipt> want = sends == 0 ? Receipt::Closed : sends == 1 ? Receipt::Notice : Receipt::Lagged;
        {
            auto [tx, rx] = signal_channel();
            h.receive(std::move(rx));
            h.ctx.poll();
            EXPECT_FALSE(h.receipt.has_value()) << sends;
            // The context does not run between sends, so after two of them the receiver wakes to a
            // count of 2 and reports Lagged. With none, the sender's end at the closing brace
            // gives Closed.
            for (int i = 0; i < sends; ++i) tx.send();
        }
        h.ctx.run();
        EXPECT_EQ(h.receipt, want) << sends;
    }
}

// Runs the signal task with the given signal numbers; `deliver` is raised once
// the task has registered (0: nothing is raised and the task is aborted).
std::optional<Receipt> run_signal_task(StopSignals numbers, int deliver) {
    // Declared first and so destroyed last, after the signal set has dropped its registrations.
    SignalDispositionGuard guard;
    Harness h;
    auto listeners = std::make_shared<asio::signal_set>(h.ctx);
    asio::cancellation_signal abort;
    bool task_ended = false;
    {
        auto [tx, rx] = signal_channel();
        asio::co_spawn(h.ctx, shutdown_signal(std::move(tx), listeners, numbers),
                       asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr) { task_ended = true; }));
        h.receive(std::move(rx));
    }
    h.ctx.poll();
    if (deliver != 0) {
        std::raise(deliver);
        // A second delivery is absorbed while the listeners live.
        std::raise(deliver);
    } else if (!task_ended) {
        abort.emit(asio::cancellation_type::terminal);
    }
    h.ctx.run();
    EXPECT_TRUE(task_ended);
    return h.receipt;
}

TEST(ShutdownSignal, EachStopSignalSendsOneNotice) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(run_signal_task({}, sig), Receipt::Notice) << sig;
}

TEST(ShutdownSignal, RegistrationFailuresAndAbort) {
    const struct {
        StopSignals numbers;
        Receipt want;
    } cases[] = {
        // A listener that cannot be registered reports itself, then ends the wait.
        {{-1, SIGTERM, SIGHUP}, Receipt::Lagged},
        {{SIGINT, -1, SIGHUP}, Receipt::Lagged},
        {{SIGINT, SIGTERM, -1}, Receipt::Lagged},
        {{}, Receipt::Closed},                     // aborted before any signal
    };
    for (const auto& c : cases) EXPECT_EQ(run_signal_task(c.numbers, 0), c.want) << c.numbers.interrupt;
}

TEST(ShutdownSignal, GuardRestoresTheEarlierDisposition) {
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
    // The test relies on starting from the default action; otherwise the last check would prove
    // nothing.
    ASSERT_EQ(before.sa_handler, SIG_DFL);
    {
        SignalDispositionGuard guard;
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
    }
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tarnwick::cli::shutdown
