// Runtime: worker threads that each run an io_context of their own, plus a
// blocking pool. The first context is the runtime's own (its executor, its
// block_on); tasks started from it are spread over all of them (see
// concurrency::task_executor), so a task stays on one thread and needs no
// strand, and work posted by a task wakes no other worker. The teardown
// follows one order: stop the contexts, join the workers, stop taking
// blocking work and break the awaits on it (their completions reach stopped
// contexts, so nothing abandoned is answered), close every context's gate
// (which breaks the waits of threads blocked from outside, now that nothing
// runs the work they wait on), and only then wait for the blocking pool's threads
// (a handler thread may have been one of those waiters: nothing waits for a
// thread that waits on the runtime); then destroy every context's pending
// work while all of them still exist (frames on one may hold objects of
// another), and only then the contexts.
//
// The owner shuts a runtime down before it lets go of it, and a runtime is
// never destroyed on one of its own threads: threads outside it keep a
// RuntimeHandle, never the runtime (concurrency/context_gate.hpp).
#pragma once

#include "concurrency/block_on.hpp"
#include "concurrency/blocking_pool.hpp"
#include "concurrency/context_gate.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::concurrency {

// What a thread outside a runtime keeps of it: its first context's gate and
// its pool's handle. It never keeps the runtime alive; once the runtime is
// shut down, every wait through it ends with RuntimeGone and every start is
// refused.
class RuntimeHandle {
public:
    RuntimeHandle() = default;

    // Never given a runtime (as opposed to one whose runtime is gone).
    bool never_set() const noexcept { return !gate_; }
    // Never set, or its runtime is shut down.
    bool gone() const { return !gate_ || gate_->closed(); }

    // As Runtime::block_on; RuntimeGone when gone.
    template <class T>
    auto block_on(asio::awaitable<T> task) const {
        if (!gate_) {
            using Out = decltype(concurrency::block_on(gate_, std::move(task)));
            return Out(Err{BlockOnError{BlockOnError::Kind::RuntimeGone, {}}});
        }
        return concurrency::block_on(gate_, std::move(task));
    }

    // Runs start(io_context&) on the calling thread, under the gate's lock,
    // while the runtime runs: a spawn or a post onto its first context.
    template <class Start>
    bool enter(Start&& start) const {
        return gate_ && gate_->enter(std::forward<Start>(start));
    }

    // Ties a blocking wait of the calling thread to the runtime's teardown
    // (see GateTie): released once the runtime's workers have stopped, or
    // from the start when it is gone or was never set.
    template <class Wake>
    GateTie<Wake> tie_wait(Wake wake) const {
        return GateTie<Wake>(gate_, std::move(wake));
    }

    const BlockingPool::Handle& pool() const noexcept { return pool_; }

private:
    friend class Runtime;
    RuntimeHandle(std::shared_ptr<ContextGate> gate, BlockingPool::Handle pool)
        : gate_(std::move(gate)), pool_(std::move(pool)) {}
    std::shared_ptr<ContextGate> gate_;
    BlockingPool::Handle pool_;
};

class Runtime {
public:
    // `workers` threads run a context each; with 0, the caller runs the
    // runtime's context (run()).
    explicit Runtime(std::size_t workers, std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads);
    ~Runtime();  // shutdown() when not done yet
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() noexcept { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }
    BlockingPool& blocking_pool() noexcept { return pool_; }
    RuntimeHandle handle() { return RuntimeHandle(ContextGate::of(ctx_), pool_.handle()); }

    // Runs the context on the calling thread (marked as a worker) until it is
    // stopped; for a runtime made with no worker threads.
    void run();

    // Runs `task` from a thread that is not a worker and waits for it.
    template <class T>
    auto block_on(asio::awaitable<T> task) {
        return concurrency::block_on(ctx_, std::move(task));
    }

    // The teardown, once. Blocking jobs still running after
    // `blocking_timeout` (none: no limit) are left to finish alone. Called on
    // a worker, the handler that called it is the one piece of the runtime
    // still running when the waits break: it must not be what one waits on.
    void shutdown(std::optional<std::chrono::milliseconds> blocking_timeout = std::nullopt);

private:
    // A context whose pending work the teardown can destroy before any
    // context goes away.
    class Context final : public asio::io_context {
    public:
        using asio::io_context::io_context;
        void drop_pending() { shutdown(); }
    };
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    // Runs `ctx` on the calling thread, marked as a worker, until it stops; a
    // handler that throws ends alone, not the worker.
    static void run_as_worker(asio::io_context& ctx);

    Context ctx_;
    // The other workers' contexts: destroyed before ctx_.
    std::vector<std::unique_ptr<Context>> lanes_;
    std::vector<WorkGuard> guards_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

}  // namespace tarnwick::concurrency
