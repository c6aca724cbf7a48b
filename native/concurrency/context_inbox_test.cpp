#include "concurrency/context_inbox.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::concurrency {
namespace {

// Records what became of it, and on which thread it ran.
struct Recorded final : ContextInbox::Item {
    std::vector<std::string>* log = nullptr;
    std::string name;
    bool throws = false;
    std::thread::id ran_on;
    void deliver() override {
        ran_on = std::this_thread::get_id();
        log->push_back("ran " + name);
        if (throws) throw std::runtime_error("delivery failed");
    }
    void discard() override { log->push_back("dropped " + name); }
};

std::vector<Recorded> items(std::vector<std::string>& log, std::initializer_list<const char*> names) {
    std::vector<Recorded> out(names.size());
    std::size_t i = 0;
    for (const char* n : names) {
        out[i].log = &log;
        out[i].name = n;
        ++i;
    }
    return out;
}

TEST(ContextInbox, ABatchFromAnotherThreadRunsInOrderOnTheContextAsOneHandler) {
    std::vector<std::string> log;
    auto batch = items(log, {"a", "b", "c"});
    asio::io_context ctx;
    ContextInbox& inbox = ContextInbox::of(ctx);
    std::thread([&] {
        for (auto& item : batch) inbox.push(item);
    }).join();
    // One drain took the three: the context ran one handler for them.
    EXPECT_EQ(ctx.run(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"ran a", "ran b", "ran c"}));
    for (auto& item : batch) EXPECT_EQ(item.ran_on, std::this_thread::get_id());

    // An item pushed after that drain gets a drain of its own.
    auto later = items(log, {"d"});
    std::thread([&] { inbox.push(later[0]); }).join();
    ctx.restart();
    EXPECT_EQ(ctx.run(), 1u);
    EXPECT_EQ(log.back(), "ran d");
}

TEST(ContextInbox, ItemsBehindOneThatThrowsAreStillDelivered) {
    std::vector<std::string> log;
    auto batch = items(log, {"a", "b", "c"});
    batch[1].throws = true;
    asio::io_context ctx;
    ContextInbox& inbox = ContextInbox::of(ctx);
    for (auto& item : batch) inbox.push(item);
    EXPECT_THROW(ctx.run(), std::runtime_error);
    ctx.restart();
    ctx.run();
    EXPECT_EQ(log, (std::vector<std::string>{"ran a", "ran b", "ran c"}));
}

TEST(ContextInbox, ItemsLeftWhenTheContextGoesAreDiscardedUnrun) {
    std::vector<std::string> log;
    auto before = items(log, {"a", "b"});
    auto after = items(log, {"c"});
    // A context whose shutdown (what its destructor starts with) can be run alone.
    struct Context : asio::io_context {
        void drop_pending() { shutdown(); }
    };
    {
        Context ctx;
        ContextInbox& inbox = ContextInbox::of(ctx);
        for (auto& item : before) inbox.push(item);
        // Its shutdown drops what is linked; an item pushed later goes with the inbox.
        ctx.drop_pending();
        inbox.push(after[0]);
        EXPECT_EQ(log, (std::vector<std::string>{"dropped a", "dropped b"}));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"dropped a", "dropped b", "dropped c"}));
}

}  // namespace
}  // namespace tarnwick::concurrency
