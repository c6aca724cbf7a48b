// The emitter: failing sinks, enabled answers and the connection-id counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "events/emitter.hpp"
#include "events/testing_sinks.hpp"

namespace tarnwick::events {
namespace {

Event event(std::string_view message) { return Event(Severity::Info, EventKind::ConnectionAccepted, message); }

TEST(EventEmitter, FailingSinkLosesOnlyItsLine) {
    // The final count of 3 shows that both emits and the direct sinks::emit_event call reached the
    // sink, and that each exception stopped short of the caller.
    auto throwing = std::make_shared<testing::ThrowingSink>();
    EventEmitter emitter(throwing);
    EXPECT_NO_THROW(emitter.emit(event("one")));
    EXPECT_NO_THROW(emitter.emit(event("two")));
    EXPECT_NO_THROW(sinks::emit_event(throwing, event("three")));
    EXPECT_EQ(throwing->calls(), 3);

    auto recording = std::make_shared<testing::RecordingSink>(false);
    EventEmitter quiet(recording);
    quiet.emit(event("kept"));  // the emitter does not consult enabled()
    EXPECT_EQ(recording->lines(), std::vector<std::string>{"[INFO] connection_accepted: kept"});
    EXPECT_FALSE(quiet.enabled(Severity::Error));
    EXPECT_TRUE(EventEmitter(throwing).enabled(Severity::Debug));

    // An emitter may hold a null sink: emit then does nothing and enabled answers false, even for
    // Error.
    EventEmitter none(nullptr);
    EXPECT_NO_THROW(none.emit(event("nowhere")));
    EXPECT_FALSE(none.enabled(Severity::Error));
}

TEST(EventEmitter, CopiesShareSinkAndConnectionIds) {
    auto sink = std::make_shared<testing::RecordingSink>();
    EventEmitter first(sink);
    // The copy draws from the same counter as first, so their ids interleave as 1, 2, 3. The
    // emitter named other has the same sink but starts at 1, and comparing it with first gives
    // false, so equality covers more than the sink.
    EventEmitter copy = first;
    EventEmitter other(sink);
    EXPECT_EQ(first.take_connection_id(), 1u);
    EXPECT_EQ(copy.take_connection_id(), 2u);
    EXPECT_EQ(first.take_connection_id(), 3u);
    EXPECT_EQ(other.take_connection_id(), 1u);  // its own counter
    EXPECT_TRUE(first == copy);
    EXPECT_FALSE(first == other);
    EXPECT_EQ(copy.sink(), sink);

    const std::optional<EventEmitter> given = copy;
    EXPECT_TRUE(EventEmitter::or_default(given) == first);
    EXPECT_TRUE(EventEmitter::or_default(&other) == other);
}

TEST(EventEmitter, ConcurrentIdsAreUnique) {
    EventEmitter emitter(std::make_shared<NullSink>());
    constexpr int kThreads = 4, kEach = 1000;
    // The outer vector gets its size before the threads start and each thread appends only to its
    // own taken[t], so no lock is needed.
    std::vector<std::vector<std::uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            EventEmitter mine = emitter;
            for (int i = 0; i < kEach; ++i) taken[t].push_back(mine.take_connection_id());
        });
    for (auto& th : threads) th.join();
    std::vector<std::uint64_t> all;
    for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
    // The 4 * 1000 sorted ids must read 1 to 4000; a duplicate or a gap would put a wrong value at
    // some index.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
}  // namespace tarnwick::events
