// The process-wide sink and default emitter are set at most once per process,
// so every scenario here runs in a fresh child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "events/emitter.hpp"
#include "events/testing_sinks.hpp"

namespace tarnwick::events {
namespace {

// Collects failed checks in the child and ends it: exit status 0 when all held.
class Child {
public:
    // Records a failure and carries on, so one run reports each check that did not hold. The text
    // goes to stderr because the parent process cannot see the memory of the child.
    void check(bool ok, const char* what) {
        if (!ok) failures_ += std::string("failed: ") + what + "\n";
    }
    [[noreturn]] void finish() {
        std::fputs(failures_.c_str(), stderr);
        // _Exit skips static destructors and exit handlers, so the status reflects the checks
        // alone.
        std::_Exit(failures_.empty() ? 0 : 1);
    }

private:
    std::string failures_;
};
// The condition is also turned into text for the report. A comma outside parentheses would split
// it into extra macro arguments.
#define CHILD_CHECK(child, cond) (child).check((cond), #cond)

class GlobalSlots : public ::testing::Test {
protected:
    // A re-executed child: nothing the parent did to the slots is inherited.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

Event warning_event(std::string_view message) { return Event(Severity::Warn, EventKind::ListenerReady, message); }

void nothing_installed() {
    Child c;
    // This first read settles the slot: with nothing installed it becomes a NullSink, and the
    // set_global_sink below must come too late. Swapping the two would install the sink instead.
    const std::shared_ptr<EventSink>& sink = sinks::global_sink();
    CHILD_CHECK(c, dynamic_cast<NullSink*>(sink.get()) != nullptr);
    auto late = std::make_shared<testing::RecordingSink>();
    CHILD_CHECK(c, !sinks::set_global_sink(late));
    CHILD_CHECK(c, sinks::global_sink() == sink);
    sinks::emit_event(sinks::global_sink(), warning_event("dropped"));

    // The same rule for the emitter: asking for the default fixes it, so the later
    // set_default_emitter must answer false.
    const EventEmitter& first = default_emitter();
    CHILD_CHECK(c, dynamic_cast<NullSink*>(first.sink().get()) != nullptr);
    CHILD_CHECK(c, !first.enabled(Severity::Error));
    CHILD_CHECK(c, !set_default_emitter(EventEmitter(late)));
    CHILD_CHECK(c, default_emitter() == first);
    default_emitter().emit(warning_event("dropped"));
    CHILD_CHECK(c, late->lines().empty());

    // Two servers built on the default emitter draw from one counter.
    EventEmitter server_a = EventEmitter::or_default(std::nullopt);
    EventEmitter server_b = EventEmitter::or_default(nullptr);
    // The emits above used up no id, so the count still starts at 1, and server_b continues after
    // the two ids of server_a.
    CHILD_CHECK(c, server_a.take_connection_id() == 1);
    CHILD_CHECK(c, server_a.take_connection_id() == 2);
    CHILD_CHECK(c, server_b.take_connection_id() == 3);
    c.finish();
}

void first_install_wins() {
    Child c;
    auto first = std::make_shared<testing::RecordingSink>();
    auto second = std::make_shared<testing::RecordingSink>();
    CHILD_CHECK(c, sinks::set_global_sink(first));
    CHILD_CHECK(c, !sinks::set_global_sink(second));
    CHILD_CHECK(c, sinks::global_sink() == first);
    sinks::emit_event(sinks::global_sink(), warning_event("to first"));
    CHILD_CHECK(c, first->lines() == std::vector<std::string>{"[WARN] listener_ready: to first"});
    CHILD_CHECK(c, second->lines().empty());

    EventEmitter chosen(first);
    CHILD_CHECK(c, set_default_emitter(chosen));
    CHILD_CHECK(c, !set_default_emitter(EventEmitter(second)));
    CHILD_CHECK(c, default_emitter() == chosen);
    // The installed emitter shares its counter with chosen, so the id taken here makes the next
    // one from the default emitter 2.
    CHILD_CHECK(c, chosen.take_connection_id() == 1);
    CHILD_CHECK(c, default_emitter().take_connection_id() == 2);
    c.finish();
}

void concurrent_first_callers() {
    Child c;
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<EventSink>> offered(kThreads);
    // char rather than bool, because std::vector<bool> packs elements into shared bytes and
    // threads writing neighbouring entries would race.
    std::vector<char> stored(kThreads);
    std::vector<const EventSink*> seen(kThreads);
    std::vector<const EventEmitter*> emitters(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        offered[t] = std::make_shared<testing::RecordingSink>();
        // t is captured by value since the loop goes on changing it. Each thread touches only its
        // own index in these vectors, all sized beforehand.
        threads.emplace_back([&, t] {
            stored[t] = sinks::set_global_sink(offered[t]);
            // Read after the thread's own attempt to install, so a sink is in place by now,
            // whether this thread won or another did.
            seen[t] = sinks::global_sink().get();
            emitters[t] = &default_emitter();
        });
    }
    for (auto& th : threads) th.join();
    int winners = 0;
    for (int t = 0; t < kThreads; ++t) {
        if (!stored[t]) continue;
        ++winners;
        CHILD_CHECK(c, sinks::global_sink() == offered[t]);
    }
    CHILD_CHECK(c, winners == 1);
    for (int t = 0; t < kThreads; ++t) {
        CHILD_CHECK(c, seen[t] == sinks::global_sink().get());
        // Compares addresses, not values: the threads must have been given one and the same
        // emitter object.
        CHILD_CHECK(c, emitters[t] == &default_emitter());
    }
    c.finish();
}

// Counts emits; never destroyed while the process runs.
class CountingSink final : public EventSink {
public:
    void emit(const Event&) override { count.fetch_add(1); }
    void flush() override {}
    bool enabled(Severity) const override { return true; }
    std::atomic<long> count{0};
};

void detached_threads_at_exit() {
    // std::exit does not unwind the stack, so this local pointer keeps the sink alive while the
    // threads go on emitting.
    auto counting = std::make_shared<CountingSink>();
    sinks::set_global_sink(counting);
    set_default_emitter(EventEmitter(counting));
    // One thread emits through the default emitter and the other through the global sink, so both
    // slots are in use during exit. Neither loop ends, hence detach and no join.
    for (int t = 0; t < 2; ++t)
        std::thread([t] {
            for (;;) {
                if (t == 0)
                    default_emitter().emit(warning_event("late"));
                else
                    sinks::emit_event(sinks::global_sink(), warning_event("late"));
            }
        }).detach();
    while (counting->count.load() < 1000) std::this_thread::yield();
    // The wait for 1000 emits ensures that emitting is under way before exit begins. Child::finish
    // would not do here, as it skips the destructors this scenario is about.
    std::exit(0);  // runs static destructors and exit handlers while both threads emit
}

TEST_F(GlobalSlots, NothingInstalledGivesDiscardingSinks) {
    EXPECT_EXIT(nothing_installed(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalSlots, FirstInstallWinsAndStays) { EXPECT_EXIT(first_install_wins(), ::testing::ExitedWithCode(0), ""); }

TEST_F(GlobalSlots, ConcurrentFirstCallersSeeOneValue) {
    EXPECT_EXIT(concurrent_first_callers(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalSlots, DetachedThreadsMayEmitDuringExit) {
    // There are no checks inside this child; a crash during exit ends it by signal or with another
    // status, and the predicate then fails.
    EXPECT_EXIT(detached_threads_at_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::events
