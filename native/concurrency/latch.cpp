/*
 * Keeps the flag, the parked handlers and the blocked threads in one state under one mutex, so a
 * waiter either sees the flag set or is found by set().
 */
#include "concurrency/latch.hpp"

namespace tarnwick::concurrency {

Latch::Latch() : state_(std::make_shared<State>()) {}

Latch::~Latch() { state_->fail_all(asio::error::operation_aborted); }

bool Latch::set() {
    State::Taken waiters;
    {
        std::lock_guard lock(state_->mutex_);
        if (state_->is_set.exchange(true, std::memory_order_acq_rel)) return false;
        waiters = state_->take_all_locked();
    }
    state_->on_set.notify_all();
    // Runs after the lock is released, so nothing it calls finds the mutex held here.
    waiters.complete_all(error_code());
    return true;
}

bool Latch::is_set() const noexcept { return state_->is_set.load(std::memory_order_acquire); }

bool Latch::wait(std::optional<std::chrono::steady_clock::time_point> deadline) const {
    std::unique_lock lock(state_->mutex_);
    auto done = [&] { return state_->is_set.load(std::memory_order_acquire); };
    if (!deadline) {
        state_->on_set.wait(lock, done);
        return true;
    }
    // A deadline already past still tests the flag.
    return state_->on_set.wait_until(lock, *deadline, done);
}

}  // namespace tarnwick::concurrency
