// Notifier: a generation counter with waiters. notify_all() bumps the
// generation and wakes everyone waiting; a waiter states the generation it saw,
// so a notification that lands between its check and its wait still wakes it:
// read generation(), check the condition, then wait for a change from that
// generation.
#pragma once

#include "concurrency/waiter.hpp"

#include <boost/asio/async_result.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnwick::concurrency {

class Notifier {
public:
    Notifier();
    ~Notifier();  // pending asynchronous waits complete with operation_aborted
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    std::uint64_t generation() const noexcept;

    // Increments the generation and wakes every current waiter.
    void notify_all();

    // Completes (error_code) once the generation differs from `seen`: at once
    // when it already does. Cancellable.
    template <class Token>
    auto async_wait_changed(std::uint64_t seen, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [state = state_, seen](auto handler) {
                std::unique_lock lock(state->mutex_);
                if (state->generation.load(std::memory_order_acquire) != seen) {
                    lock.unlock();
                    detail::post_now(std::move(handler), error_code());
                    return;
                }
                state->park_locked(std::move(handler));
            },
            token);
    }

    // Blocks the calling thread (never a runtime worker) until the generation
    // differs from `seen` or the deadline passes; true when it changed.
    bool wait_changed(std::uint64_t seen,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

private:
    struct State : detail::WaitSet<> {
        std::atomic<std::uint64_t> generation{0};
        std::condition_variable changed;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
