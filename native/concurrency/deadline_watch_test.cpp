#include "concurrency/deadline_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace tarnwick::concurrency {
namespace {

namespace asio = boost::asio;
using Clock = DeadlineWatch::Clock;
using namespace std::chrono_literals;

struct CountingTarget final : Abortable {
    std::atomic<int> aborted{0};
    void abort() override { aborted.fetch_add(1); }
};

// Entries with their deadlines, in the order they enter; each either leaves
// in time or is aborted once at its deadline, whatever order the deadlines
// come in (an earlier deadline entering after a later one moves the timer).
TEST(DeadlineWatch, AbortsWhatIsDueAndLeavesTheRest) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first;   // relative to now; negative: already past
        std::chrono::milliseconds second;
        bool first_due;
        bool second_due;
    };
    const Case cases[] = {
        {"both in time", 1h, 1h, false, false},
        {"the first is due", -1ms, 1h, true, false},
        {"a later deadline first, then a due one", 1h, -1ms, false, true},
        {"both due", -5ms, -1ms, true, true},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        auto watch = std::make_shared<DeadlineWatch>(io.get_executor());
        auto a = std::make_shared<CountingTarget>();
        auto b = std::make_shared<CountingTarget>();
        DeadlineWatch::Entry first, second;
        first.enter(watch, Clock::now() + c.first, a);
        second.enter(watch, Clock::now() + c.second, b);
        io.run_for(20ms);
        EXPECT_EQ(a->aborted.load(), c.first_due ? 1 : 0) << c.name;
        EXPECT_EQ(b->aborted.load(), c.second_due ? 1 : 0) << c.name;
        EXPECT_EQ(first.leave(), c.first_due) << c.name;
        EXPECT_EQ(second.leave(), c.second_due) << c.name;
        // Left entries are forgotten: a second leave reports nothing.
        EXPECT_FALSE(first.leave()) << c.name;
    }
}

// An entry that leaves (or is destroyed) before its deadline is never
// aborted, and the timer that was set for it holds nothing once it fires.
TEST(DeadlineWatch, AnEntryThatLeftIsNeverAborted) {
    asio::io_context io;
    auto watch = std::make_shared<DeadlineWatch>(io.get_executor());
    auto left = std::make_shared<CountingTarget>();
    auto dropped = std::make_shared<CountingTarget>();
    {
        DeadlineWatch::Entry e;
        e.enter(watch, Clock::now() + 5ms, left);
        EXPECT_FALSE(e.leave());
        DeadlineWatch::Entry d;
        d.enter(watch, Clock::now() + 5ms, dropped);
    }
    io.run();  // the timer fires and finds nothing due
    EXPECT_EQ(left->aborted.load(), 0);
    EXPECT_EQ(dropped->aborted.load(), 0);
    EXPECT_EQ(left.use_count(), 1);
    EXPECT_EQ(dropped.use_count(), 1);

    // The watch arms again for entries that come later.
    auto late = std::make_shared<CountingTarget>();
    DeadlineWatch::Entry e;
    e.enter(watch, Clock::now() + 1ms, late);
    io.restart();
    io.run();
    EXPECT_EQ(late->aborted.load(), 1);
    EXPECT_TRUE(e.leave());
}

}  // namespace
}  // namespace tarnwick::concurrency
