// Runtime: an io_context run by worker threads, plus a blocking pool. The
// teardown follows one order: stop taking blocking work and break the awaits
// on it, break every block_on wait, stop the context, join the workers, and
// only then destroy the context (which destroys suspended coroutine frames,
// so RAII runs).
#pragma once

#include "concurrency/block_on.hpp"
#include "concurrency/blocking_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::concurrency {

class Runtime {
public:
    // `workers` threads run the context; with 0, the caller runs it (run()).
    explicit Runtime(std::size_t workers, std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads);
    ~Runtime();  // shutdown() when not done yet
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() noexcept { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }
    BlockingPool& blocking_pool() noexcept { return pool_; }

    // Runs the context on the calling thread (marked as a worker) until it is
    // stopped; for a runtime made with no worker threads.
    void run();

    // Runs `task` from a thread that is not a worker and waits for it.
    template <class T>
    auto block_on(asio::awaitable<T> task) {
        return concurrency::block_on(ctx_, std::move(task));
    }

    // The teardown, once. Blocking jobs still running after
    // `blocking_timeout` (none: no limit) are left to finish alone.
    void shutdown(std::optional<std::chrono::milliseconds> blocking_timeout = std::nullopt);

private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

}  // namespace tarnwick::concurrency
