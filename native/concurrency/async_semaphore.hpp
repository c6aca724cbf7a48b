// AsyncSemaphore: counted permits handed out in FIFO order. An acquire waits
// (cancellably) while none is free; close() fails every waiter and every later
// acquire with Errc::closed. A Permit returns itself when destroyed, from any
// thread; a permit handed to an operation whose completion is thrown away (it
// lost a race) returns the same way, so no permit is ever lost.
#pragma once

#include "concurrency/waiter.hpp"

#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace tarnwick::concurrency {

class AsyncSemaphore {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }
        // Returns the permit now; later calls and the destructor do nothing.
        void release() noexcept;
        explicit operator bool() const noexcept { return state_ != nullptr; }

    private:
        friend class AsyncSemaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit AsyncSemaphore(std::size_t permits);
    ~AsyncSemaphore();  // closes
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // A permit when one is free and nobody queues ahead; never waits.
    std::optional<Permit> try_acquire();

    // Completes (error_code, Permit): a permit in FIFO order, Errc::closed, or
    // operation_aborted when cancelled.
    template <class Token>
    auto async_acquire(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Permit)>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex_);
                if (state->closed) {
                    lock.unlock();
                    detail::post_now(std::move(handler), error_code(Errc::closed), Permit());
                    return;
                }
                if (state->available > 0 && !state->has_waiters_locked()) {
                    --state->available;
                    lock.unlock();
                    detail::post_now(std::move(handler), error_code(), Permit(state));
                    return;
                }
                state->park_locked(std::move(handler));
            },
            token);
    }

    void close();
    bool is_closed() const;
    std::size_t available() const;

private:
    struct State : detail::WaitSet<Permit> {
        std::size_t available = 0;
        bool closed = false;
        void give_back();
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
