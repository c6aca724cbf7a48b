#include "concurrency/serial_context.hpp"

#include <boost/asio/strand.hpp>

#include "concurrency/service_lookup.hpp"

#include <atomic>

namespace tarnwick::concurrency {

namespace {

// How tasks started from a context are placed: every context has one (an
// empty one places tasks as an unmarked context does). Found through the
// thread's cache: a connection's start asks for it, and Asio's registry
// takes a mutex per look-up.
class TaskPlacement final : public CachedService<TaskPlacement> {
public:
    explicit TaskPlacement(asio::execution_context& ctx) : CachedService(ctx) {}

    // Set before any thread runs the context.
    bool single_threaded = false;
    std::vector<asio::io_context*> spread;  // the contexts taken in turn; none: no spreading
    asio::any_io_executor next() {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % spread.size();
        return spread[i]->get_executor();
    }

private:
    void shutdown() override {}
    std::atomic<std::size_t> next_{0};
};

}  // namespace

void spread_tasks(asio::io_context& main, std::vector<asio::io_context*> contexts) {
    TaskPlacement::of(main).spread = std::move(contexts);
}

void mark_single_threaded(asio::io_context& ctx) { TaskPlacement::of(ctx).single_threaded = true; }

bool is_single_threaded(const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && TaskPlacement::of(io->context()).single_threaded;
}

asio::any_io_executor serial_executor(asio::io_context& ctx) {
    if (TaskPlacement::of(ctx).single_threaded) return ctx.get_executor();
    return asio::make_strand(ctx);
}

namespace {

// The context of `ex` when it is a context's executor or a strand of one.
asio::io_context* context_of(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return &s->get_inner_executor().context();
    return nullptr;
}

}  // namespace

asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
    if (asio::io_context* ctx = context_of(ex)) {
        TaskPlacement& placement = TaskPlacement::of(*ctx);
        if (!placement.spread.empty()) return placement.next();
        // Only the context's own executor goes on as it is (see is_single_threaded).
        if (placement.single_threaded && ex.target<asio::io_context::executor_type>()) return ex;
    }
    // A strand of the context's own executor fits in an any_io_executor, so
    // copying it or preferring work tracking on it (every asynchronous
    // operation does) needs no heap allocation; a strand of the type-erased
    // executor needs one each time.
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

}  // namespace tarnwick::concurrency
