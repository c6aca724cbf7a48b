// block_on: run an awaitable on a runtime from a thread that is not one of
// its workers (a Python thread, with the interpreter lock released) and wait
// for it on a condition variable. A runtime worker is refused: blocking it
// could stall the very work being waited for. A runtime that is torn down
// (break_blocked_waits, or the context's destruction) ends the wait with
// RuntimeGone instead of leaving it hanging, once no thread runs the context
// any more: the awaitable may use the caller's frame until it returns. The
// work is spawned and the wait kept through the context's gate
// (concurrency/context_gate.hpp).
#pragma once

#include "base/result.hpp"
#include "base/asio_internals.hpp"
#include "concurrency/context_gate.hpp"
#include "concurrency/join_handle.hpp"
#include "concurrency/serial_context.hpp"
#include "concurrency/waiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

namespace tarnwick::concurrency {

// Marks the calling thread as a runtime worker while it lives.
class RuntimeWorkerScope {
public:
    RuntimeWorkerScope() noexcept;
    ~RuntimeWorkerScope();
    RuntimeWorkerScope(const RuntimeWorkerScope&) = delete;
    RuntimeWorkerScope& operator=(const RuntimeWorkerScope&) = delete;

private:
    bool previous_;
};

bool on_runtime_worker() noexcept;

struct BlockOnError {
    enum class Kind : std::uint8_t { OnRuntimeWorker, RuntimeGone, Failed };
    Kind kind = Kind::RuntimeGone;
    // Failed: the text of what the awaitable threw, taken on the runtime's
    // thread. The exception stays there: its last reference may go after
    // the waiter has returned, ordered only by a count inside the C++
    // runtime that ThreadSanitizer cannot see.
    std::string failure;
    // Failed for want of memory (its start, a wait in it that could not
    // start, or the work itself); also judged on the runtime's thread.
    bool memory_out = false;

    // "cannot block on a runtime worker thread", "runtime shut down",
    // "task failed: {what}".
    std::string display() const;
    // The work failed for want of memory (its start, a wait in it that could
    // not start, or the work itself).
    bool out_of_memory() const noexcept { return kind == Kind::Failed && memory_out; }
};

namespace detail {

// The text of a thrown exception: its what(), or "unknown exception".
std::string failure_text(const std::exception_ptr& e) noexcept;
// Whether a thrown exception says that memory ran out.
bool memory_ran_out(const std::exception_ptr& e) noexcept;

// A blocked thread's wait; the gate's close breaks it.
struct BlockedWait : ContextGate::Member {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;    // a result or a failure arrived
    bool broken = false;  // the runtime went away first
    // The spawn has returned (set on the context's thread): a completion
    // destroyed unrun before that was dropped by a spawn that failed.
    std::atomic<bool> spawned{false};

private:
    void gate_closed() noexcept override;
};

void mark_done(BlockedWait& w, bool broken);

template <class T>
struct BlockedResult : BlockedWait {
    std::optional<T> value;
    std::optional<std::string> failure;  // the awaitable threw
    bool memory_out = false;             // and for want of memory
};

template <class T>
struct BlockOnCompletion {
    std::shared_ptr<BlockedResult<T>> w;
    BlockOnCompletion(std::shared_ptr<BlockedResult<T>> p) : w(std::move(p)) {}
    BlockOnCompletion(BlockOnCompletion&&) noexcept = default;
    ~BlockOnCompletion() {
        // Destroyed unrun: the runtime went away (a failed spawn reports itself).
        if (w && w->spawned.load(std::memory_order_acquire)) mark_done(*w, true);
    }
    template <class... V>
    void operator()(std::exception_ptr e, V&&... v) {
        auto p = std::move(w);
        std::optional<std::string> failure;
        const bool memory_out = e && memory_ran_out(e);
        if (e) failure = failure_text(e);
        {
            std::lock_guard lock(p->mutex);
            p->failure = std::move(failure);
            p->memory_out = memory_out;
            if constexpr (!std::is_void_v<T>) {
                if (!e) p->value.emplace(std::forward<V>(v)...);
            }
        }
        mark_done(*p, false);
    }
};

// Starts `task` on `ctx` from a thread that does not run it. The spawn is made
// on the context's thread, through a post: a spawn made outside starts its
// coroutine on the calling thread, and when that start fails (memory is
// out) the coroutine is unwound through a post that needs memory too, whose
// failure ends the process. There, the spawn's dispatch blocks are stocked
// first (see start_controlled), and a spawn that fails calls `failed` with
// its exception, having dropped `completion` unrun; `spawned` runs once it
// has returned. Throws to the caller when the post itself cannot be made.
template <class T, class Completion, class Spawned, class Failed>
void spawn_from_outside(asio::io_context& ctx, asio::awaitable<T> task, Completion completion, Spawned spawned,
                        Failed failed) {
    asio::post(ctx, [&ctx, task = std::move(task), completion = std::move(completion), spawned = std::move(spawned),
                     failed = std::move(failed)]() mutable {
        try {
            if (!asio_internals::stock_dispatch_blocks(kSpawnStartBlock)) throw std::bad_alloc();
            asio::co_spawn(serial_executor(ctx), std::move(task), std::move(completion));
        } catch (const std::bad_alloc&) {
            return failed(std::current_exception());
        }
        spawned();
    });
}

}  // namespace detail

// Ends every block_on wait on `ctx` with RuntimeGone and refuses new ones
// (closes the context's gate). Called once no thread runs `ctx` any more
// (its workers joined): the work a wait was broken on then never runs again.
void break_blocked_waits(asio::execution_context& ctx);

// Runs `task` on the gate's context and waits for it. The gate is held for
// the wait: the context's destruction, which breaks the wait, frees its own.
template <class T>
Result<std::conditional_t<std::is_void_v<T>, void, T>, BlockOnError> block_on(std::shared_ptr<ContextGate> held,
                                                                             asio::awaitable<T> task) {
    ContextGate& gate = *held;
    using Out = Result<std::conditional_t<std::is_void_v<T>, void, T>, BlockOnError>;
    if (on_runtime_worker()) return Out(Err{BlockOnError{BlockOnError::Kind::OnRuntimeWorker, {}}});
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto w = std::make_shared<detail::BlockedResult<Slot>>();
    bool started = false;
    try {
        (void)gate.join(*w, [&](asio::io_context& ctx) {
            if (ctx.stopped()) return;
            detail::spawn_from_outside(
                ctx, std::move(task), detail::BlockOnCompletion<Slot>(w),
                [w] { w->spawned.store(true, std::memory_order_release); },
                [w](std::exception_ptr e) {
                    std::string failure = detail::failure_text(e);
                    const bool memory_out = detail::memory_ran_out(e);
                    {
                        std::lock_guard lock(w->mutex);
                        w->failure = std::move(failure);
                        w->memory_out = memory_out;
                    }
                    detail::mark_done(*w, false);
                });
            started = true;
        });
    } catch (const std::bad_alloc&) {
        // The start could not be posted (memory is out): the wait is
        // unlinked before it goes.
        gate.leave(*w);
        return Out(Err{BlockOnError{BlockOnError::Kind::Failed, detail::failure_text(std::current_exception()), true}});
    }
    if (!started) {
        gate.leave(*w);
        return Out(Err{BlockOnError{BlockOnError::Kind::RuntimeGone, {}}});
    }
    {
        std::unique_lock lock(w->mutex);
        w->cv.wait(lock, [&] { return w->done; });
    }
    gate.leave(*w);
    std::lock_guard lock(w->mutex);
    if (w->failure) return Out(Err{BlockOnError{BlockOnError::Kind::Failed, std::move(*w->failure), w->memory_out}});
    if (w->broken) return Out(Err{BlockOnError{BlockOnError::Kind::RuntimeGone, {}}});
    if constexpr (std::is_void_v<T>) {
        return Out();
    } else {
        return Out(std::move(*w->value));
    }
}

template <class T>
auto block_on(asio::io_context& ctx, asio::awaitable<T> task) {
    return block_on(ContextGate::of(ctx), std::move(task));
}

}  // namespace tarnwick::concurrency
