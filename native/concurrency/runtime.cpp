#include "concurrency/runtime.hpp"

#include "concurrency/serial_context.hpp"

#include <cxxabi.h>

namespace tarnwick::concurrency {

Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads) : ctx_(1), pool_(max_blocking_threads) {
    mark_single_threaded(ctx_);
    std::vector<asio::io_context*> contexts{&ctx_};
    for (std::size_t i = 1; i < workers; ++i) {
        auto& lane = *lanes_.emplace_back(std::make_unique<Context>(1));
        mark_single_threaded(lane);
        contexts.push_back(&lane);
    }
    if (contexts.size() > 1) spread_tasks(ctx_, contexts);
    guards_.reserve(contexts.size());
    for (auto* ctx : contexts) guards_.emplace_back(ctx->get_executor());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        asio::io_context& ctx = *contexts[i];
        workers_.emplace_back([&ctx] { run_as_worker(ctx); });
    }
}

Runtime::~Runtime() {
    shutdown();
    for (auto& lane : lanes_) lane->drop_pending();
    ctx_.drop_pending();
}

void Runtime::run() { run_as_worker(ctx_); }

// UBSan takes the forced unwind (a foreign exception) caught by reference for
// a null reference; it is caught only to be rethrown.
__attribute__((no_sanitize("null"))) void Runtime::run_as_worker(asio::io_context& ctx) {
    RuntimeWorkerScope scope;
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // A handler failed (memory ran out as it started an operation):
            // the coroutines it owned are gone with it, their connections
            // closed. The context's other work goes on.
        }
    }
}

void Runtime::shutdown(std::optional<std::chrono::milliseconds> blocking_timeout) {
    if (shut_down_) return;
    shut_down_ = true;
    // The contexts stop first: nothing that a teardown abandons (a handler
    // call, a queued job) may still be answered, so the awaits broken below
    // complete onto stopped contexts and are destroyed with their pending
    // work, never run.
    guards_.clear();
    ctx_.stop();
    for (auto& lane : lanes_) lane->stop();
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
    // No new blocking job; the queued ones are dropped and every await on a
    // job ends (its completion waits on a stopped context).
    pool_.stop();
    // Only now that no worker runs what a blocked thread waits on can the
    // wait end: that work may use what the thread lent it (its frame). A
    // block_on that starts meanwhile finds the context stopped.
    break_blocked_waits(ctx_);
    for (auto& lane : lanes_) break_blocked_waits(*lane);
    // Last, the blocking threads: a handler may be one of the waiters just
    // released, so it is waited for only once nothing of the runtime holds it.
    pool_.join(blocking_timeout);
}

}  // namespace tarnwick::concurrency
