#include "base/block_pool.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tarnwick {

namespace {

constexpr std::size_t kClasses = std::countr_zero(BlockPool::kLargest) - std::countr_zero(BlockPool::kSmallest) + 1;
static_assert(std::has_single_bit(BlockPool::kSmallest) && std::has_single_bit(BlockPool::kLargest));

std::size_t class_of(std::size_t n) noexcept {
    const std::size_t size = std::bit_ceil(n < BlockPool::kSmallest ? BlockPool::kSmallest : n);
    return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(BlockPool::kSmallest));
}

constexpr std::size_t size_of_class(std::size_t c) noexcept { return BlockPool::kSmallest << c; }

}  // namespace

struct BlockPool::State {
    explicit State(std::size_t cap) : spare_cap(cap) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (auto& blocks : spare)
            for (char* block : blocks) ::operator delete(block);
    }

    const std::size_t spare_cap;
    mutable std::mutex mutex;
    std::size_t spare_bytes = 0;
    std::array<std::vector<char*>, kClasses> spare;

    char* take(std::size_t c) {
        {
            std::lock_guard lock(mutex);
            if (!spare[c].empty()) {
                char* block = spare[c].back();
                spare[c].pop_back();
                spare_bytes -= size_of_class(c);
                return block;
            }
        }
        return static_cast<char*>(::operator new(size_of_class(c)));
    }

    // Returns a block to its pool as its last reference goes.
    struct Return {
        std::shared_ptr<State> pool;
        std::size_t size_class;
        void operator()(char* block) const noexcept { pool->give_back(block, size_class); }
    };

    void give_back(char* block, std::size_t c) noexcept {
        {
            std::lock_guard lock(mutex);
            if (spare_bytes + size_of_class(c) <= spare_cap) {
                try {
                    spare[c].push_back(block);
                    spare_bytes += size_of_class(c);
                    return;
                } catch (const std::bad_alloc&) {
                    // No room to list it: freed below.
                }
            }
        }
        ::operator delete(block);
    }
};

BlockPool::BlockPool(std::size_t spare_bytes) : state_(std::make_shared<State>(spare_bytes)) {}

std::shared_ptr<char[]> BlockPool::block(std::size_t n) {
    if (n > kLargest) return std::make_shared_for_overwrite<char[]>(n);
    const std::size_t c = class_of(n);
    // Should its count fail to be made, the pointer gives the block back itself.
    return std::shared_ptr<char[]>(state_->take(c), State::Return{state_, c});
}

SharedBytes BlockPool::copy(std::string_view bytes) {
    return written(bytes.size(), [bytes](char* room) {
        if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
        return bytes.size();
    });
}

std::size_t BlockPool::spare_bytes() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->spare_bytes;
}

void BlockPool::hold() noexcept { state_->mutex.lock(); }
void BlockPool::let_go() noexcept { state_->mutex.unlock(); }

namespace {
// Memory kept for the bodies a busy server has in flight (64 KiB requests
// and their echoes at 32 connections: at most 4 MiB); blocks beyond it go
// back to the allocator. With it a 64 KiB echo costs no madvise and no page
// fault per request (perf stat, wrk -c32 and 32 keep-alive clients).
constexpr std::size_t kSpareBodyBytes = 4 << 20;
}  // namespace

BlockPool& body_blocks() {
    static auto* pool = new BlockPool(kSpareBodyBytes);  // leaked: bodies may be let go of during exit
    return *pool;
}

}  // namespace tarnwick
