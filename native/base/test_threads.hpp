// For tests: the number of threads in this process, as the kernel lists
// them, and a wait for that number to come back to what a test started with.
// The first count starts a thread and waits until it is gone: a sanitizer
// that starts a background thread of its own with the process's first new
// thread (ThreadSanitizer does) has then done so, so a count taken before a
// test's threads is not one short of the count taken after them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace tarnwick::testing_threads {

// How long a count may take to come back: far beyond any reaping the kernel
// still owes on a loaded machine, so only a test that leaks waits it out.
inline constexpr std::chrono::seconds kSettleLimit{30};

// Looks at `done` every millisecond until it holds or the limit has passed;
// whether it held.
template <class Done>
bool poll_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::size_t process_threads() {
    [[maybe_unused]] static const bool settled = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = ::gettid(); }).join();
        // A joined thread can still be listed for a moment.
        const std::string entry = "/proc/self/task/" + std::to_string(tid);
        return poll_until([&] { return ::access(entry.c_str(), F_OK) != 0; });
    }();
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it is back to `n`: a thread that has been joined,
// or that ends by itself, can still be listed for a moment (the kernel wakes
// the joiner before it has reaped the thread). A count that is not back
// within the limit is returned as it then is, for the test to report.
inline std::size_t process_threads_back_to(std::size_t n) {
    std::size_t now = 0;
    poll_until([&] { return (now = process_threads()) == n; });
    return now;
}

}  // namespace tarnwick::testing_threads
