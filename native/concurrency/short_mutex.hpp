// A mutex for critical sections of a few hundred instructions that threads
// on different cores take at high rates (a handler queue that runtime threads
// fill while a handler thread empties it). A plain mutex puts a thread that
// finds it held to sleep at once, and its holder then pays a futex wake-up on
// unlock; here lock() first retries for about as long as such a section
// lasts, so a brief overlap costs neither.
#pragma once

#include <mutex>

#include "concurrency/spin_wait.hpp"

namespace tarnwick::concurrency {

class ShortMutex {
public:
    ShortMutex() = default;
    ShortMutex(const ShortMutex&) = delete;
    ShortMutex& operator=(const ShortMutex&) = delete;

    void lock() noexcept {
        for (unsigned i = 0; i < kTries; ++i) {
            if (mutex_.try_lock()) return;
            cpu_relax();
        }
        mutex_.lock();
    }
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }

private:
    // About a microsecond of pause instructions, about as long as the
    // sections it guards; not measured against other counts.
    static constexpr unsigned kTries = 64;
    std::mutex mutex_;
};

}  // namespace tarnwick::concurrency
