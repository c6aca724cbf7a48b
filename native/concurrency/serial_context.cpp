#include "concurrency/serial_context.hpp"

#include <boost/asio/strand.hpp>

#include <atomic>

namespace tarnwick::concurrency {

namespace {

// Present in a context only while it is marked single-threaded.
class SingleThreaded final : public asio::execution_context::service {
public:
    using key_type = SingleThreaded;
    static inline asio::execution_context::id id;
    explicit SingleThreaded(asio::execution_context& ctx) : service(ctx) {}

private:
    void shutdown() override {}
};

// The contexts a context spreads its tasks over, taken in turn.
class TaskSpread final : public asio::execution_context::service {
public:
    using key_type = TaskSpread;
    static inline asio::execution_context::id id;
    explicit TaskSpread(asio::execution_context& ctx) : service(ctx) {}
    // Set once, before any thread runs the contexts.
    void set(std::vector<asio::io_context*> contexts) { contexts_ = std::move(contexts); }
    asio::any_io_executor next() {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
        return contexts_[i]->get_executor();
    }

private:
    void shutdown() override {}
    std::vector<asio::io_context*> contexts_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

void spread_tasks(asio::io_context& main, std::vector<asio::io_context*> contexts) {
    asio::use_service<TaskSpread>(main).set(std::move(contexts));
}

void mark_single_threaded(asio::io_context& ctx) {
    if (!asio::has_service<SingleThreaded>(ctx)) asio::make_service<SingleThreaded>(ctx);
}

bool is_single_threaded(const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && asio::has_service<SingleThreaded>(io->context());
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
    if (asio::io_context* ctx = context_of(ex); ctx && asio::has_service<TaskSpread>(*ctx))
        return asio::use_service<TaskSpread>(*ctx).next();
    if (is_single_threaded(ex)) return ex;
    // A strand of the context's own executor fits in an any_io_executor, so
    // copying it or preferring work tracking on it (every asynchronous
    // operation does) needs no heap allocation; a strand of the type-erased
    // executor needs one each time.
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

}  // namespace tarnwick::concurrency
