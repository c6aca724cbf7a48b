#include "concurrency/notifier.hpp"

namespace tarnwick::concurrency {

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() { state_->fail_all(asio::error::operation_aborted); }

std::uint64_t Notifier::generation() const noexcept { return state_->generation.load(std::memory_order_acquire); }

void Notifier::notify_all() {
    std::vector<State::WaiterPtr> waiters;
    {
        std::lock_guard lock(state_->mutex_);
        state_->generation.fetch_add(1, std::memory_order_acq_rel);
        waiters = state_->take_all_locked();
    }
    state_->changed.notify_all();
    State::complete_all(waiters, error_code());
}

bool Notifier::wait_changed(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) const {
    std::unique_lock lock(state_->mutex_);
    auto changed = [&] { return state_->generation.load(std::memory_order_acquire) != seen; };
    if (!deadline) {
        state_->changed.wait(lock, changed);
        return true;
    }
    return state_->changed.wait_until(lock, *deadline, changed);
}

}  // namespace tarnwick::concurrency
