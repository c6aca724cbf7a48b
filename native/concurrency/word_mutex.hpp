// A mutex in one 32-bit word, for state that every connection keeps and
// locks rarely (its shutdown notice, its activity's hooks, its task's
// control): a std::mutex takes 40 bytes, and an idle connection held five.
// Uncontended, lock and unlock are one atomic operation each, as with
// std::mutex; a thread that finds it held sleeps on the word (a futex) and
// the holder wakes one sleeper as it unlocks. The word reads 0 (free), 1
// (held) or 2 (held, and a thread may sleep on it).
//
// The wake-up after the release hands only the word's address to the kernel,
// never reads or writes the word: a thread that takes the lock meanwhile may
// free the object it is in.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::concurrency {

class WordMutex {
public:
    WordMutex() = default;
    WordMutex(const WordMutex&) = delete;
    WordMutex& operator=(const WordMutex&) = delete;

    void lock() noexcept {
        std::uint32_t seen = kFree;
        if (word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        // Marked as slept on before each sleep: the holder's unlock then wakes one.
        if (seen != kContended) seen = word_.exchange(kContended, std::memory_order_acquire);
        while (seen != kFree) {
            word_.wait(kContended, std::memory_order_relaxed);
            seen = word_.exchange(kContended, std::memory_order_acquire);
        }
    }
    bool try_lock() noexcept {
        std::uint32_t seen = kFree;
        return word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (word_.exchange(kFree, std::memory_order_release) == kContended) word_.notify_one();
    }

private:
    static constexpr std::uint32_t kFree = 0, kHeld = 1, kContended = 2;
    std::atomic<std::uint32_t> word_{kFree};
};

}  // namespace tarnwick::concurrency
