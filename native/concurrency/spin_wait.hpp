// A bounded busy wait for a condition that another thread makes true within
// microseconds: cheaper than a futex wait and wake-up when it comes in time.
#pragma once

#include <chrono>

namespace tarnwick::concurrency {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Pause instructions between two readings of the clock while spinning: a
// clock read costs as much as many pauses, and 64 of them (about a
// microsecond) is finer than any limit the callers pass. Not measured.
inline constexpr unsigned kPausesPerClockRead = 64;

// Polls `done()` for at most `limit`; true when it held.
template <class Done>
bool spin_until(Done&& done, std::chrono::nanoseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        cpu_relax();
        if (i % kPausesPerClockRead == 0 && std::chrono::steady_clock::now() >= until) return done();
    }
}

}  // namespace tarnwick::concurrency
