#include "concurrency/executor_event.hpp"
#include "concurrency/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::concurrency {
namespace {

using namespace testing;

// The executor a connection runs on: the context's own, or a strand of it.
asio::any_io_executor executor_of(asio::io_context& io, bool strand) {
    if (strand) return asio::make_strand(io);
    return io.get_executor();
}

// Waits once (unless a notify is pending), recording how the wait ended.
asio::awaitable<void> wait_once(ExecutorEvent& e, std::vector<std::string>& log,
                                std::optional<ExecutorEvent::Clock::time_point> deadline = std::nullopt) {
    try {
        if (!e.take_pending()) {
            auto [ec] = co_await e.wait_op(deadline);
            e.woke((co_await asio::this_coro::cancellation_state).cancelled(), ec);
        }
        log.push_back("woke");
    } catch (const boost::system::system_error& err) {
        log.push_back(err.code() == asio::error::operation_aborted ? "aborted" : "failed");
    }
}

TEST(ExecutorEvent, WakesItsWaiterAtOnceOrWhenHeldAfterTheHold) {
    struct Case {
        const char* name;
        bool strand;
        bool notify_first;  // the notify comes before the wait starts
        bool held;          // the notify is made inside a hold
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"pending notify", false, true, false, {"woke", "queued"}},
        {"pending notify, strand", true, true, false, {"woke", "queued"}},
        // Posted: runs after what the notifying handler queued before it.
        {"parked", false, false, false, {"queued", "woke"}},
        {"parked, strand", true, false, false, {"queued", "woke"}},
        // Held: runs as the hold is released, before what was queued meanwhile.
        {"parked, held", false, false, true, {"woke", "queued"}},
        {"parked, held, strand", true, false, true, {"woke", "queued"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const asio::any_io_executor ex = executor_of(io, c.strand);
        ExecutorEvent e(ex);
        std::vector<std::string> log;
        if (c.notify_first) e.notify();
        asio::co_spawn(ex, wait_once(e, log), asio::detached);
        asio::post(ex, [&] {
            asio::post(ex, [&] { log.push_back("queued"); });
            if (c.held) {
                ExecutorEvent::Hold hold(e);
                e.notify();
                e.notify();  // one resumption, however many notifies
                hold.release();
            } else {
                e.notify();
            }
        });
        io.run();
        EXPECT_EQ(log, c.expected);
    }
}

TEST(ExecutorEvent, EndsAParkedWaitOnCancellationAbortOrDeadline) {
    struct Case {
        const char* name;
        bool strand;
        std::string how;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"cancelled", false, "cancel", "aborted"},
        {"cancelled, strand", true, "cancel", "aborted"},
        {"aborted", false, "abort", "aborted"},
        {"aborted, strand", true, "abort", "aborted"},
        // The deadline ends the wait as a wake-up does: the caller checks it.
        {"deadline", false, "deadline", "woke"},
        {"deadline, strand", true, "deadline", "woke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const asio::any_io_executor ex = executor_of(io, c.strand);
        ExecutorEvent e(ex);
        std::vector<std::string> log;
        asio::cancellation_signal cancel;
        std::optional<ExecutorEvent::Clock::time_point> deadline;
        if (c.how == "deadline") deadline = ExecutorEvent::Clock::now() + 5ms;
        asio::co_spawn(ex, wait_once(e, log, deadline), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        if (c.how != "deadline") {
            asio::post(ex, [&] {
                if (c.how == "cancel") cancel.emit(asio::cancellation_type::terminal);
                else e.abort();
            });
        }
        io.run();
        EXPECT_EQ(log, std::vector<std::string>{c.expected});
        // A notify after the wait ended finds nobody to wake.
        e.notify();
    }
}

// A waiter's frame that owns the event it waits on: nothing outside holds
// either, as a connection that waits for its next request.
struct Owner {
    explicit Owner(const asio::any_io_executor& e, bool& gone) : ex(e), event(ex), gone(gone) {}
    ~Owner() { gone = true; }
    asio::any_io_executor ex;
    ExecutorEvent event;
    bool& gone;
};

asio::awaitable<void> wait_owned(std::shared_ptr<Owner> owner) {
    if (owner->event.take_pending()) co_return;
    co_await owner->event.wait_op(std::nullopt);
}

TEST(ExecutorEvent, AParkedWaitKeepsItsContextRunningAndGoesWithIt) {
    for (const bool strand : {false, true}) {
        SCOPED_TRACE(strand ? "strand" : "context's executor");
        bool gone = false;
        {
            asio::io_context io;
            const asio::any_io_executor ex = executor_of(io, strand);
            asio::co_spawn(ex, wait_owned(std::make_shared<Owner>(ex, gone)), asio::detached);
            io.poll();
            // Parked with nothing else to do, yet the context has work: it
            // did not stop, as it would have once its work ran out.
            EXPECT_FALSE(io.stopped());
            EXPECT_FALSE(gone);
        }
        // The context's end dropped the parked handler, its frame, and the
        // event's owner with them.
        EXPECT_TRUE(gone);
    }
}

// A start that fails as memory runs out, awaited without a guard.
auto failing_start() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>([](auto) { throw std::bad_alloc(); },
                                                                          asio::use_awaitable);
}

// A waiter resumed when a hold is released runs on to its next wait there;
// when that wait's start throws, the exception leaves through release() to
// the callback that held the event, and so out of the loop's run, which
// goes on. A hold whose scope an exception left posts the resumption
// instead of running it in its destructor.
TEST(ExecutorEvent, AResumedWaiterThatThrowsLeavesThroughTheHoldsRelease) {
    struct Case {
        const char* name;
        bool strand;
        bool released;
        std::vector<std::string> log;
        std::vector<std::string> thrown;  // what left the loop's run, in turn
    };
    const std::vector<Case> cases = {
        {"released", false, true, {"resumed", "queued"}, {"no memory"}},
        {"released, strand", true, true, {"resumed", "queued"}, {"no memory"}},
        {"left by an exception", false, false, {"queued", "resumed"}, {"callback failed", "no memory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const asio::any_io_executor ex = executor_of(io, c.strand);
        ExecutorEvent e(ex);
        std::vector<std::string> log;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                if (!e.take_pending()) {
                    auto [ec] = co_await e.wait_op(std::nullopt);
                    e.woke((co_await asio::this_coro::cancellation_state).cancelled(), ec);
                }
                log.push_back("resumed");
                co_await failing_start();
                log.push_back("went on");
            },
            asio::detached);
        asio::post(ex, [&] {
            asio::post(ex, [&] { log.push_back("queued"); });
            ExecutorEvent::Hold hold(e);
            e.notify();
            if (!c.released) throw std::runtime_error("callback failed");
            hold.release();
        });
        std::vector<std::string> thrown;
        for (bool done = false; !done;) {
            try {
                io.run();
                done = true;
            } catch (const std::bad_alloc&) {
                thrown.push_back("no memory");
                io.restart();
            } catch (const std::runtime_error& err) {
                thrown.push_back(err.what());
                io.restart();
            }
        }
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(thrown, c.thrown);
    }
}

}  // namespace
}  // namespace tarnwick::concurrency
