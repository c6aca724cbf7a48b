// block_on: run an awaitable on a runtime from a thread that is not one of
// its workers (a Python thread, with the interpreter lock released) and wait
// for it on a condition variable. A runtime worker is refused: blocking it
// could stall the very work being waited for. A runtime that is torn down
// (break_blocked_waits, or the context's destruction) ends the wait with
// RuntimeGone instead of leaving it hanging.
#pragma once

#include "base/result.hpp"
#include "concurrency/waiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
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
    std::exception_ptr error;  // Failed: what the awaitable threw

    // "cannot block on a runtime worker thread", "runtime shut down",
    // "task failed: {what}".
    std::string display() const;
};

namespace detail {

struct BlockedWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;    // a result or a failure arrived
    bool broken = false;  // the runtime went away first
};

// The blocked waits of one context; it outlives the context's service, so a
// wait woken by the context's destruction can still unregister.
class BlockedWaits {
public:
    // Registers the wait and runs `start` (which spawns the work), under the
    // registry's lock, so a teardown that breaks the waits also waits for a
    // start in progress before the context goes. False when the context is
    // already torn down (nothing started).
    template <class Start>
    bool add(const std::shared_ptr<BlockedWait>& w, Start&& start) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        waits_.push_back(w);
        start();
        return true;
    }
    void remove(const std::shared_ptr<BlockedWait>& w);
    void break_all();

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<BlockedWait>> waits_;
    bool stopped_ = false;
};

// Per-context holder of the registry, broken when the context shuts down.
class BlockOnService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit BlockOnService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), waits_(std::make_shared<BlockedWaits>()) {}
    const std::shared_ptr<BlockedWaits>& waits() const noexcept { return waits_; }

private:
    void shutdown() override { waits_->break_all(); }
    std::shared_ptr<BlockedWaits> waits_;
};

void mark_done(BlockedWait& w, bool broken);

template <class T>
struct BlockedResult : BlockedWait {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
struct BlockOnCompletion {
    std::shared_ptr<BlockedResult<T>> w;
    BlockOnCompletion(std::shared_ptr<BlockedResult<T>> p) : w(std::move(p)) {}
    BlockOnCompletion(BlockOnCompletion&&) noexcept = default;
    ~BlockOnCompletion() {
        if (w) mark_done(*w, true);  // destroyed unrun: the runtime went away
    }
    template <class... V>
    void operator()(std::exception_ptr e, V&&... v) {
        auto p = std::move(w);
        {
            std::lock_guard lock(p->mutex);
            p->error = e;
            if constexpr (!std::is_void_v<T>) {
                if (!e) p->value.emplace(std::forward<V>(v)...);
            }
        }
        mark_done(*p, false);
    }
};

}  // namespace detail

// Ends every block_on wait on `ctx` with RuntimeGone and refuses new ones:
// the first step of tearing a runtime down.
void break_blocked_waits(asio::execution_context& ctx);

template <class T>
Result<std::conditional_t<std::is_void_v<T>, void, T>, BlockOnError> block_on(asio::io_context& ctx,
                                                                             asio::awaitable<T> task) {
    using Out = Result<std::conditional_t<std::is_void_v<T>, void, T>, BlockOnError>;
    if (on_runtime_worker()) return Out(Err{BlockOnError{BlockOnError::Kind::OnRuntimeWorker, nullptr}});
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto w = std::make_shared<detail::BlockedResult<Slot>>();
    std::shared_ptr<detail::BlockedWaits> waits = asio::use_service<detail::BlockOnService>(ctx).waits();
    const bool started = !ctx.stopped() && waits->add(w, [&] {
        asio::co_spawn(asio::make_strand(ctx), std::move(task), detail::BlockOnCompletion<Slot>(w));
    });
    if (!started) return Out(Err{BlockOnError{BlockOnError::Kind::RuntimeGone, nullptr}});
    {
        std::unique_lock lock(w->mutex);
        w->cv.wait(lock, [&] { return w->done; });
    }
    waits->remove(w);
    std::lock_guard lock(w->mutex);
    if (w->error) return Out(Err{BlockOnError{BlockOnError::Kind::Failed, w->error}});
    if (w->broken) return Out(Err{BlockOnError{BlockOnError::Kind::RuntimeGone, nullptr}});
    if constexpr (std::is_void_v<T>) {
        return Out();
    } else {
        return Out(std::move(*w->value));
    }
}

}  // namespace tarnwick::concurrency
