#include "concurrency/word_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::concurrency {
namespace {

// Threads that take the lock far more often than it is free: each section's
// read-modify-write of a plain counter stays whole, and a thread that sleeps
// on the word is woken, or the run would hang.
TEST(WordMutex, ExcludesAndWakesUnderContention) {
    WordMutex mutex;
    std::uint64_t count = 0;  // guarded by mutex
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                const std::uint64_t seen = count;
                if (i % 64 == 0) std::this_thread::yield();  // held while its holder is descheduled
                count = seen + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, std::uint64_t{kThreads} * kRounds);
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace tarnwick::concurrency
