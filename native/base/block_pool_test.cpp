// Blocks that go round: taken back as their last reference goes, within the
// pool's spare bytes, from any thread, and alive after the pool object.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/block_pool.hpp"

namespace tarnwick {
namespace {

TEST(BlockPool, BlocksComeBackForTheNextCopyOfTheirSize) {
    BlockPool pool(1 << 20);
    const std::string body(65536, 'x');
    const char* first = nullptr;
    {
        SharedBytes a = pool.copy(body);
        EXPECT_EQ(a, body);
        first = a.data();
        SharedBytes share = a.slice(10, 5);
        a = SharedBytes();
        EXPECT_EQ(pool.spare_bytes(), 0u) << "a slice still holds the block";
    }
    EXPECT_EQ(pool.spare_bytes(), 65536u);
    // Another size class does not take it; its own size (rounded up) does.
    SharedBytes small = pool.copy(std::string(3000, 'y'));
    EXPECT_NE(small.data(), first);
    SharedBytes again = pool.copy(std::string(40000, 'z'));
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again, std::string(40000, 'z'));
    EXPECT_EQ(pool.spare_bytes(), 0u);
}

TEST(BlockPool, KeepsNoMoreThanItsSpareBytesAndNothingAboveItsLargestBlock) {
    BlockPool pool(3 * 4096);
    {
        std::vector<SharedBytes> held;
        for (int i = 0; i < 5; ++i) held.push_back(pool.copy(std::string(4096, 'a')));
        held.push_back(pool.copy(std::string(BlockPool::kLargest + 1, 'b')));
        EXPECT_EQ(held.back().size(), BlockPool::kLargest + 1);
    }
    EXPECT_EQ(pool.spare_bytes(), 3u * 4096);
    std::shared_ptr<char[]> block = pool.block(4000);
    EXPECT_EQ(pool.spare_bytes(), 2u * 4096);
}

TEST(BlockPool, BlocksMadeAndLetGoOnOtherThreadsOutliveThePool) {
    std::vector<SharedBytes> made;
    {
        BlockPool pool(1 << 20);
        std::thread maker([&] {
            for (int i = 0; i < 64; ++i) made.push_back(pool.copy(std::string(8192, static_cast<char>('a' + i % 26))));
        });
        maker.join();
        std::thread dropper([&] { made.resize(32); });
        dropper.join();
        EXPECT_EQ(pool.spare_bytes(), 32u * 8192);
    }
    for (int i = 0; i < 32; ++i) EXPECT_EQ(made[i], std::string(8192, static_cast<char>('a' + i % 26)));
    made.clear();  // given back to the state the blocks keep alive
}

}  // namespace
}  // namespace tarnwick
