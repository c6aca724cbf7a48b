// For tests: allocations made to fail on purpose, as when memory runs out.
// This header replaces the global operator new and delete, and
// aligned_alloc, of the test executable that includes it (include it in exactly one of its translation
// units). Each forwards to malloc and free, which AddressSanitizer and
// ThreadSanitizer intercept, so their checks go on; only new/delete
// mismatch reports are lost. A thread that has not armed a failure pays one
// thread-local test per allocation.
//
// A thread arms a failure for itself only: after `pass` more allocations
// succeed, the next `fail` ones throw std::bad_alloc (the nothrow forms give
// null), and every later one succeeds again. Arming it from a handler
// posted to a one-thread context makes the failure hit what that context
// runs next.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <thread>

namespace tarnwick::testing_alloc {

namespace detail {
struct Countdown {
    std::size_t pass = 0;
    std::size_t fail = 0;
    std::size_t failed = 0;  // allocations failed since the last arm
};
inline constinit thread_local Countdown t_countdown{};

inline bool fail_this_one() noexcept {
    Countdown& c = t_countdown;
    if (c.fail == 0) return false;
    if (c.pass > 0) {
        --c.pass;
        return false;
    }
    --c.fail;
    ++c.failed;
    return true;
}
}  // namespace detail

// On the calling thread: the next `pass` allocations succeed, the `fail`
// after them fail.
inline void arm(std::size_t pass, std::size_t fail) noexcept { detail::t_countdown = {pass, fail, 0}; }
inline void disarm() noexcept { detail::t_countdown.fail = 0; }
// Allocations of the calling thread that failed since it armed.
inline std::size_t failed() noexcept { return detail::t_countdown.failed; }
// True while armed failures are still to come on the calling thread.
inline bool pending() noexcept { return detail::t_countdown.fail != 0; }

// Runs `body` on a thread of its own; when it has not returned after
// `guard` (a deadlock), reports `what` and ends the test process, so that
// the run fails instead of hanging. The guard only detects hangs.
inline void within(std::chrono::seconds guard, const char* what, const std::function<void()>& body) {
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(guard) != std::future_status::ready) {
        std::fprintf(stderr, "did not finish within %lld s (a deadlock): %s\n", static_cast<long long>(guard.count()),
                     what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

}  // namespace tarnwick::testing_alloc

namespace tarnwick::testing_alloc::detail {
inline void* allocate(std::size_t n) {
    if (fail_this_one()) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
inline void* allocate_aligned(std::size_t n, std::align_val_t al) {
    if (fail_this_one()) throw std::bad_alloc();
    void* p = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(al), sizeof(void*));
    if (::posix_memalign(&p, align, n == 0 ? 1 : n) == 0) return p;
    throw std::bad_alloc();
}
}  // namespace tarnwick::testing_alloc::detail

// The replacements: not inline (a replacement may not be), hence one
// translation unit per executable. Asio allocates its operations and
// coroutine frames with aligned_alloc, not operator new: that one is
// replaced too, and gives null (as the C library's does) when it fails.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    if (tarnwick::testing_alloc::detail::fail_this_one()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = nullptr;
    return ::posix_memalign(&p, std::max(align, sizeof(void*)), n == 0 ? 1 : n) == 0 ? p : nullptr;
}
void* operator new(std::size_t n) { return tarnwick::testing_alloc::detail::allocate(n); }
void* operator new[](std::size_t n) { return tarnwick::testing_alloc::detail::allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) { return tarnwick::testing_alloc::detail::allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) {
    return tarnwick::testing_alloc::detail::allocate_aligned(n, al);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return tarnwick::testing_alloc::detail::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return tarnwick::testing_alloc::detail::allocate_aligned(n, al);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
    return operator new(n, al, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
