// Memory set aside for the few asynchronous operations that must start even
// when the heap has nothing left: the accept loop's own waits, which are how
// it backs off until memory is back. An operation whose handler is bound to
// a ReserveAllocator keeps its state in one of the reserve's slots; a larger
// one, or one more than the slots, comes from the heap as usual.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace tarnwick::concurrency {

class HandlerReserve {
public:
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kSlotSize = 512;

    // A free slot when `n` fits one, else the heap (which may throw).
    void* allocate(std::size_t n) {
        if (n <= kSlotSize) {
            for (std::size_t i = 0; i < kSlots; ++i) {
                if (!used_[i].exchange(true, std::memory_order_acquire)) return slots_[i].bytes.data();
            }
        }
        return ::operator new(n);
    }

    void deallocate(void* p, std::size_t n) noexcept {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (p == slots_[i].bytes.data()) {
                used_[i].store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(p, n);
    }

private:
    struct alignas(std::max_align_t) Slot {
        std::array<std::byte, kSlotSize> bytes;
    };
    std::array<Slot, kSlots> slots_{};
    std::array<std::atomic<bool>, kSlots> used_{};
};

// Allocates from a reserve it shares, so the reserve lives as long as any
// operation that holds memory of it.
template <class T>
class ReserveAllocator {
public:
    using value_type = T;

    explicit ReserveAllocator(std::shared_ptr<HandlerReserve> reserve) noexcept : reserve_(std::move(reserve)) {}
    template <class U>
    ReserveAllocator(const ReserveAllocator<U>& other) noexcept : reserve_(other.reserve()) {}  // NOLINT: a rebind

    T* allocate(std::size_t n) {
        if constexpr (alignof(T) > alignof(std::max_align_t)) {
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
        } else {
            return static_cast<T*>(reserve_->allocate(n * sizeof(T)));
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (alignof(T) > alignof(std::max_align_t)) {
            ::operator delete(p, n * sizeof(T), std::align_val_t(alignof(T)));
        } else {
            reserve_->deallocate(p, n * sizeof(T));
        }
    }

    const std::shared_ptr<HandlerReserve>& reserve() const noexcept { return reserve_; }

    template <class U>
    friend bool operator==(const ReserveAllocator& a, const ReserveAllocator<U>& b) noexcept {
        return a.reserve_ == b.reserve();
    }

private:
    std::shared_ptr<HandlerReserve> reserve_;
};

}  // namespace tarnwick::concurrency
