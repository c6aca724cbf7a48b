#include "concurrency/block_on.hpp"

namespace tarnwick::concurrency {

namespace {
thread_local bool t_runtime_worker = false;
}

RuntimeWorkerScope::RuntimeWorkerScope() noexcept : previous_(t_runtime_worker) { t_runtime_worker = true; }
RuntimeWorkerScope::~RuntimeWorkerScope() { t_runtime_worker = previous_; }

bool on_runtime_worker() noexcept { return t_runtime_worker; }

std::string BlockOnError::display() const {
    switch (kind) {
        case Kind::OnRuntimeWorker: return "cannot block on a runtime worker thread";
        case Kind::RuntimeGone: return "runtime shut down";
        case Kind::Failed: break;
    }
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("task failed: ") + e.what();
    } catch (...) {
    }
    return "task failed: unknown exception";
}

namespace detail {

asio::execution_context::id BlockOnService::id;

void mark_done(BlockedWait& w, bool broken) {
    {
        std::lock_guard lock(w.mutex);
        if (w.done) return;  // the first outcome stands
        w.done = true;
        w.broken = broken;
    }
    w.cv.notify_all();
}

void BlockedWaits::remove(const std::shared_ptr<BlockedWait>& w) {
    std::lock_guard lock(mutex_);
    waits_.remove_if([&](const std::weak_ptr<BlockedWait>& x) {
        auto p = x.lock();
        return !p || p == w;
    });
}

void BlockedWaits::break_all() {
    std::list<std::weak_ptr<BlockedWait>> waits;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        waits.swap(waits_);
    }
    for (auto& weak : waits) {
        if (auto w = weak.lock()) mark_done(*w, true);
    }
}

}  // namespace detail

void break_blocked_waits(asio::execution_context& ctx) { asio::use_service<detail::BlockOnService>(ctx).waits()->break_all(); }

}  // namespace tarnwick::concurrency
