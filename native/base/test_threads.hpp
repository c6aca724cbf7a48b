// For tests: the number of threads in this process, as the kernel lists
// them. The first count starts a thread and waits until it is gone: a
// sanitizer that starts a background thread of its own with the process's
// first new thread (ThreadSanitizer does) has then done so, so a count taken
// before a test's threads is not one short of the count taken after them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace tarnwick::testing_threads {

inline std::size_t process_threads() {
    [[maybe_unused]] static const bool settled = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = ::gettid(); }).join();
        // A joined thread can still be listed for a moment.
        const std::string entry = "/proc/self/task/" + std::to_string(tid);
        for (int i = 0; i < 2000 && ::access(entry.c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace tarnwick::testing_threads
