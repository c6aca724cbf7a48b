// OnceSlot<T>: a process-wide value filled at most once and never changed or
// destroyed afterwards. Readers after the fill take no lock. Concurrent first
// callers wait for the one that fills it, and all see the same value.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace tarnwick::events {

template <class T>
class OnceSlot {
public:
    // The stored value, filled with make() first when the slot is empty.
    template <class Make>
    const T& get_or_fill(Make&& make) {
        if (const T* v = value_.load(std::memory_order_acquire)) return *v;
        std::lock_guard lock(mutex_);
        if (const T* v = value_.load(std::memory_order_relaxed)) return *v;
        const T* fresh = new T(std::forward<Make>(make)());
        value_.store(fresh, std::memory_order_release);
        return *fresh;
    }

    // Stores value when the slot is empty; false when it was already filled.
    bool try_fill(T value) {
        std::lock_guard lock(mutex_);
        if (value_.load(std::memory_order_relaxed)) return false;
        value_.store(new T(std::move(value)), std::memory_order_release);
        return true;
    }

private:
    std::mutex mutex_;
    std::atomic<const T*> value_{nullptr};  // never freed: the value outlives every thread
};

}  // namespace tarnwick::events
