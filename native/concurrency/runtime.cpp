#include "concurrency/runtime.hpp"

#include "concurrency/serial_context.hpp"

namespace tarnwick::concurrency {

Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads)
    : ctx_(workers <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      guard_(std::in_place, ctx_.get_executor()),
      pool_(max_blocking_threads) {
    if (workers <= 1) mark_single_threaded(ctx_);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run() {
    RuntimeWorkerScope scope;
    ctx_.run();
}

void Runtime::shutdown(std::optional<std::chrono::milliseconds> blocking_timeout) {
    if (shut_down_) return;
    shut_down_ = true;
    pool_.shutdown(blocking_timeout);
    break_blocked_waits(ctx_);
    guard_.reset();
    ctx_.stop();
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        // Called from one of the workers (a handler that tears its own runtime
        // down): that thread returns from run() by itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

}  // namespace tarnwick::concurrency
