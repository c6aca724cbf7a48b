#include "concurrency/serial_context.hpp"

#include <boost/asio/strand.hpp>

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

}  // namespace

void mark_single_threaded(asio::io_context& ctx) {
    if (!asio::has_service<SingleThreaded>(ctx)) asio::make_service<SingleThreaded>(ctx);
}

bool is_single_threaded(const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && asio::has_service<SingleThreaded>(io->context());
}

asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
    if (is_single_threaded(ex)) return ex;
    // A strand of the context's own executor fits in an any_io_executor, so
    // copying it or preferring work tracking on it (every asynchronous
    // operation does) needs no heap allocation; a strand of the type-erased
    // executor needs one each time.
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

}  // namespace tarnwick::concurrency
