#include "concurrency/serial_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <new>

namespace tarnwick::concurrency {
namespace {

namespace asio = boost::asio;

bool is_context_executor(const asio::any_io_executor& ex, asio::io_context& ctx) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && &io->context() == &ctx;
}

// A strand of the context's own executor, or a strand over another executor.
bool is_strand_of(const asio::any_io_executor& ex, asio::io_context& ctx) {
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return &s->get_inner_executor().context() == &ctx;
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
        return &asio::query(s->get_inner_executor(), asio::execution::context) == &ctx;
    return false;
}

// Where a task started from an executor runs, for each kind of context.
TEST(TaskExecutor, PlacesTasksByHowTheContextIsRun) {
    enum class Mark { None, SingleThreaded };
    enum class From { Context, Strand };
    enum class Placed { Itself, NewStrand };
    struct Case {
        Mark mark;
        From from;
        Placed placed;
    };
    const Case cases[] = {
        {Mark::None, From::Context, Placed::NewStrand},
        {Mark::None, From::Strand, Placed::NewStrand},
        {Mark::SingleThreaded, From::Context, Placed::Itself},
        // Only the context's own executor goes on as it is.
        {Mark::SingleThreaded, From::Strand, Placed::NewStrand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mark " << static_cast<int>(c.mark) << ", from "
                                          << static_cast<int>(c.from));
        asio::io_context ctx;
        if (c.mark == Mark::SingleThreaded) mark_single_threaded(ctx);
        const asio::any_io_executor from = c.from == From::Context ? asio::any_io_executor(ctx.get_executor())
                                                                    : asio::any_io_executor(asio::make_strand(ctx));
        const asio::any_io_executor placed = task_executor(from);
        EXPECT_EQ(is_single_threaded(from), c.mark == Mark::SingleThreaded && c.from == From::Context);
        if (c.placed == Placed::Itself) {
            EXPECT_TRUE(placed == from);
        } else {
            EXPECT_TRUE(is_strand_of(placed, ctx));
            EXPECT_FALSE(placed == from);
        }
    }
}

TEST(TaskExecutor, ASpreadingContextHandsOutItsContextsInTurn) {
    asio::io_context main, lane;
    mark_single_threaded(main);
    mark_single_threaded(lane);
    spread_tasks(main, {&main, &lane});
    const asio::any_io_executor ex = main.get_executor();
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(is_context_executor(task_executor(ex), main));
        EXPECT_TRUE(is_context_executor(task_executor(ex), lane));
    }
    // A lane spreads nothing of its own.
    EXPECT_TRUE(is_context_executor(task_executor(lane.get_executor()), lane));
}

// The placement is kept per thread for the context last asked about: a
// context made where a marked one lived is not marked.
TEST(TaskExecutor, AContextMadeAtAFreedOnesAddressIsPlacedAsItsOwn) {
    alignas(asio::io_context) unsigned char room[sizeof(asio::io_context)];
    auto* first = new (room) asio::io_context;
    mark_single_threaded(*first);
    EXPECT_TRUE(is_single_threaded(first->get_executor()));
    first->~io_context();

    auto* second = new (room) asio::io_context;
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    EXPECT_FALSE(is_single_threaded(second->get_executor()));
    EXPECT_TRUE(is_strand_of(task_executor(second->get_executor()), *second));
    second->~io_context();
}

}  // namespace
}  // namespace tarnwick::concurrency
