// Latch: a sticky one-shot signal. Once set, every current and later waiter
// completes; setting it again does nothing.
#pragma once

#include "concurrency/waiter.hpp"

#include <boost/asio/async_result.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>

namespace tarnwick::concurrency {

class Latch {
public:
    Latch();
    ~Latch();  // pending asynchronous waits complete with operation_aborted
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Sets the latch; true for the call that set it.
    bool set();
    bool is_set() const noexcept;

    // Completes (error_code) once the latch is set. Cancellable.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex_);
                if (state->is_set.load(std::memory_order_acquire)) {
                    lock.unlock();
                    detail::post_now(std::move(handler), error_code());
                    return;
                }
                state->park_locked(std::move(handler));
            },
            token);
    }

    // Blocks the calling thread (never a runtime worker) until the latch is
    // set or the deadline passes; true when it is set.
    bool wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

private:
    struct State : detail::WaitSet<> {
        std::atomic<bool> is_set{false};
        std::condition_variable on_set;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
