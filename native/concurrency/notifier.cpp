#include "concurrency/notifier.hpp"

namespace tarnwick::concurrency {

Notifier::~Notifier() {
    if (State* state = state_.load(std::memory_order_seq_cst)) state->fail_all(asio::error::operation_aborted);
}

Notifier::State& Notifier::waiters() const {
    if (State* state = state_.load(std::memory_order_seq_cst)) return *state;
    auto made = std::make_shared<State>();
    State* expected = nullptr;
    // The loser of a race uses the winner's: `made` (then owner_) keeps it.
    if (!state_.compare_exchange_strong(expected, made.get(), std::memory_order_seq_cst)) return *expected;
    State& state = *made;
    owner_ = std::move(made);
    return state;
}

void Notifier::notify_all() {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    State* state = state_.load(std::memory_order_seq_cst);
    if (!state) return;  // nobody has waited yet: every later wait sees the new generation
    State::Taken waiters;
    {
        // Taken under the lock that a wait checks and parks under, so a wait
        // that saw the old generation is parked by now.
        std::lock_guard lock(state->mutex_);
        waiters = state->take_all_locked();
    }
    state->changed.notify_all();
    waiters.complete_all(error_code());
}

bool Notifier::wait_changed(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) const {
    static const std::atomic<bool> never{false};
    return wait_changed(seen, deadline, never);
}

bool Notifier::wait_changed(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::atomic<bool>& released) const {
    // The waiting side exists before `released` is read (sequentially
    // consistent, as in wake_blocked): a release that finds no waiting side
    // is seen by the test under the lock.
    State& state = waiters();
    std::unique_lock lock(state.mutex_);
    auto done = [&] { return generation() != seen || released.load(std::memory_order_seq_cst); };
    if (!deadline) state.changed.wait(lock, done);
    else state.changed.wait_until(lock, *deadline, done);
    return generation() != seen;
}

void Notifier::wake_blocked() const noexcept {
    State* state = state_.load(std::memory_order_seq_cst);
    if (!state) return;  // nobody has blocked yet: a later wait sees the release first
    {
        // A waiter that tested its flag before the release is parked once
        // this lock is had.
        std::lock_guard lock(state->mutex_);
    }
    state->changed.notify_all();
}

}  // namespace tarnwick::concurrency
