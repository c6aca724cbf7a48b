/*
 * Holds the parts of block_on that do not depend on the result type: the per-thread worker mark,
 * the error texts, and the signalling that ends a blocked wait. A wait ends through mark_done,
 * reached either from a completion or from the closing gate.
 */
#include "concurrency/block_on.hpp"

#include "base/thread_start.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::concurrency {

namespace {
thread_local bool t_runtime_worker = false;
}

// Saves the old mark so that nested scopes unwind correctly: leaving an inner scope still leaves
// the thread marked by the outer one.
RuntimeWorkerScope::RuntimeWorkerScope() noexcept : previous_(t_runtime_worker) {
    t_runtime_worker = true;
    prime_exception_state();
}
RuntimeWorkerScope::~RuntimeWorkerScope() { t_runtime_worker = previous_; }

bool on_runtime_worker() noexcept { return t_runtime_worker; }

std::string BlockOnError::display() const {
    switch (kind) {
        case Kind::OnRuntimeWorker: return "cannot block on a runtime worker thread";
        case Kind::RuntimeGone: return "runtime shut down";
        case Kind::Failed: break;
    }
    return "task failed: " + failure;
}

namespace detail {

void mark_done(BlockedWait& w, bool broken) {
    {
        std::lock_guard lock(w.mutex);
        // A gate that closes after a result has arrived must not turn that result into
        // RuntimeGone.
        if (w.done) return;  // the first outcome stands
        w.done = true;
        w.broken = broken;
    }
    w.cv.notify_all();
}

void BlockedWait::gate_closed() noexcept { mark_done(*this, true); }

// Rethrows to find the type, so e must not be null; the completion checks that first.
bool memory_ran_out(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const boost::system::system_error& thrown) {
        return thrown.code() == boost::asio::error::no_memory;  // a wait that could not start
    } catch (...) {
    }
    return false;
}

std::string failure_text(const std::exception_ptr& e) noexcept {
    try {
        // Copying the text can itself throw; the outer handler turns that into an empty string,
        // because an exception leaving a noexcept function would end the process.
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& thrown) {
            return thrown.what();
        } catch (...) {
        }
        return "unknown exception";
    } catch (...) {
        return {};  // no memory for the text
    }
}

}  // namespace detail

void break_blocked_waits(asio::execution_context& ctx) { ContextGate::of(ctx)->close(); }

}  // namespace tarnwick::concurrency
