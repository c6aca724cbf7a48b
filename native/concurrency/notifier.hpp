// Notifier: a generation counter with waiters. notify_all() bumps the
// generation and wakes everyone waiting; a waiter states the generation it saw,
// so a notification that lands between its check and its wait still wakes it:
// read generation(), check the condition, then wait for a change from that
// generation.
#pragma once

#include "concurrency/waiter.hpp"

#include <boost/asio/async_result.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnwick::concurrency {

class Notifier {
public:
    Notifier() = default;
    ~Notifier();  // pending asynchronous waits complete with operation_aborted
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_seq_cst); }

    // Increments the generation and wakes every current waiter.
    void notify_all();

    // Completes (error_code) once the generation differs from `seen`: at once
    // when it already does. Cancellable. The notifier must be alive when the
    // wait starts; a wait it does not outlive completes with operation_aborted.
    template <class Token>
    auto async_wait_changed(std::uint64_t seen, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this, seen](auto handler) {
                State& state = waiters();
                std::unique_lock lock(state.mutex_);
                if (generation() != seen) {
                    lock.unlock();
                    detail::post_now(std::move(handler), error_code());
                    return;
                }
                state.park_locked(std::move(handler));
            },
            token);
    }

    // Blocks the calling thread (never a runtime worker) until the generation
    // differs from `seen` or the deadline passes; true when it changed.
    bool wait_changed(std::uint64_t seen,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
    // As wait_changed, and also ends (false) once `released` is set by one
    // who then calls wake_blocked(): a wait that something other than a
    // change may have to end (its runtime's teardown).
    bool wait_changed(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline,
                      const std::atomic<bool>& released) const;
    // Makes every thread blocked in wait_changed look at its own `released`
    // again; the generation is unchanged and no asynchronous wait is woken.
    // Allocates nothing and posts nothing, so it may run under a lock.
    void wake_blocked() const noexcept;

private:
    // The waiting side, made by the first wait: most notifiers (those of a
    // request's lifecycle) are never waited on, and then allocate nothing.
    struct State : detail::WaitSet<> {
        std::condition_variable changed;
    };
    // The waiting side, made on first use (from any thread, once).
    State& waiters() const;

    // A notification bumps the generation before it looks for the waiting
    // side, and a wait makes the waiting side before it reads the generation
    // (all sequentially consistent): a notification that finds no waiting
    // side is seen by every wait that starts after it.
    std::atomic<std::uint64_t> generation_{0};
    mutable std::atomic<State*> state_{nullptr};
    mutable std::shared_ptr<State> owner_;  // owns *state_; set by the thread that made it
};

}  // namespace tarnwick::concurrency
