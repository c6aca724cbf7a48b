#include "concurrency/permit_pool.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnwick::concurrency {
namespace {

TEST(PermitPool, TryAcquireOnlyAndSharedByCopies) {
    PermitPool pool(2);
    PermitPool copy = pool;
    auto a = pool.try_acquire();
    auto b = copy.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(pool.try_acquire().has_value());
    EXPECT_EQ(copy.available(), 0u);
    a->release();
    a->release();  // second release does nothing
    EXPECT_EQ(pool.available(), 1u);
    b.reset();
    EXPECT_EQ(pool.available(), 2u);
    EXPECT_EQ(copy.capacity(), 2u);
}

// A lent permit counts as free until it is taken back; taken back only when
// one is free; released, lent or not, it goes back once.
TEST(PermitPool, LentPermitsCountAsFreeUntilTakenBack) {
    PermitPool pool(1);
    auto a = pool.try_acquire();
    ASSERT_TRUE(a);
    a->lend();
    a->lend();  // lent once
    EXPECT_FALSE(*a);
    EXPECT_EQ(pool.available(), 1u);
    auto b = pool.try_acquire();
    ASSERT_TRUE(b);
    EXPECT_FALSE(a->take_back());  // none free: still lent
    b.reset();
    EXPECT_TRUE(a->take_back());
    EXPECT_TRUE(*a);
    EXPECT_EQ(pool.available(), 0u);
    EXPECT_TRUE(a->take_back());  // held: nothing to take
    a->lend();
    PermitPool::Permit moved = std::move(*a);
    moved.release();  // lent: returns nothing more
    EXPECT_EQ(pool.available(), 1u);
    a->release();
    EXPECT_EQ(pool.available(), 1u);
}

TEST(PermitPool, StressNeverOverIssues) {
    constexpr int kThreads = 4, kRounds = 2000, kLimit = 3;
    PermitPool pool(kLimit);
    std::atomic<int> holders{0}, over{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                if (auto p = pool.try_acquire()) {
                    if (holders.fetch_add(1) + 1 > kLimit) over.fetch_add(1);
                    holders.fetch_sub(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(pool.available(), std::size_t{kLimit});
}

}  // namespace
}  // namespace tarnwick::concurrency
