// PermitPool: counted permits taken without ever waiting. Copies of a pool
// share one count; a PoolPermit returns itself when destroyed, from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tarnwick::concurrency {

class PermitPool {
    struct State {
        explicit State(std::size_t n) : capacity(n), available(n) {}
        const std::size_t capacity;
        std::atomic<std::size_t> available;
    };

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() noexcept {
            if (auto s = std::move(state_)) s->available.fetch_add(1, std::memory_order_acq_rel);
        }
        explicit operator bool() const noexcept { return state_ != nullptr; }

    private:
        friend class PermitPool;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    explicit PermitPool(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

    // A permit when one is free; nullopt at once otherwise. Const: the pool
    // is a handle, and taking a permit changes only the state it shares.
    std::optional<Permit> try_acquire() const {
        std::size_t n = state_->available.load(std::memory_order_acquire);
        while (n > 0) {
            if (state_->available.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return Permit(state_);
        }
        return std::nullopt;
    }

    std::size_t available() const noexcept { return state_->available.load(std::memory_order_acquire); }
    std::size_t capacity() const noexcept { return state_->capacity; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
