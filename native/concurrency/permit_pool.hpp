// PermitPool: counted permits taken without ever waiting. Copies of a pool
// share one count; a PoolPermit returns itself when destroyed, from any thread.
// A permit can be lent back to the pool for a while and taken back when one is
// free.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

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
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)), lent_(std::exchange(other.lent_, false)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
                lent_ = std::exchange(other.lent_, false);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() noexcept {
            if (auto s = std::move(state_); s && !std::exchange(lent_, false))
                s->available.fetch_add(1, std::memory_order_acq_rel);
        }
        // Gives the permit back to its pool for a while: the pool counts it
        // free until take_back takes one again. A lent permit released is
        // not returned twice.
        void lend() noexcept {
            if (!state_ || lent_) return;
            lent_ = true;
            state_->available.fetch_add(1, std::memory_order_acq_rel);
        }
        // Held again, when the pool has one free; false leaves it lent.
        bool take_back() noexcept {
            if (!lent_) return true;
            if (!take(*state_)) return false;
            lent_ = false;
            return true;
        }
        // Held (not released, not lent).
        explicit operator bool() const noexcept { return state_ != nullptr && !lent_; }

    private:
        friend class PermitPool;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
        bool lent_ = false;
    };

    explicit PermitPool(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

    // A permit when one is free; nullopt at once otherwise. Const: the pool
    // is a handle, and taking a permit changes only the state it shares.
    std::optional<Permit> try_acquire() const {
        if (!take(*state_)) return std::nullopt;
        return Permit(state_);
    }

    std::size_t available() const noexcept { return state_->available.load(std::memory_order_acquire); }
    std::size_t capacity() const noexcept { return state_->capacity; }

private:
    // One of the state's free permits, when it has one.
    static bool take(State& state) noexcept {
        std::size_t n = state.available.load(std::memory_order_acquire);
        while (n > 0) {
            if (state.available.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::concurrency
