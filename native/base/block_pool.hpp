// BlockPool: blocks for bytes that are copied in once and then shared
// (SharedBytes), taken back for the next copy when their last reference goes
// instead of being freed. Bytes made on one thread and let go on others, out
// of the order they were made in, make the C library's allocator give the
// top of a heap back to the system and fault it in again, zeroed, for the
// next blocks (an madvise with its TLB flush on every core, and a page fault
// per 4 KiB); blocks that go round stay in use. Blocks come in power-of-two
// classes from kSmallest to kLargest bytes, and the pool keeps at most
// `spare_bytes` of freed blocks; larger copies, and blocks beyond that, go
// to and from the allocator. Thread-safe: copies and returns happen on any
// thread, and a block may outlive the pool object.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/shared_bytes.hpp"

namespace tarnwick {

class BlockPool {
public:
    // Smaller blocks are cheap enough from the allocator (or Asio's cache).
    // Not measured.
    static constexpr std::size_t kSmallest = 1024;
    // Blocks above the allocator's default mmap threshold (128 KiB) are
    // mapped on their own: freeing them does not touch any heap's top.
    // Measured: with 64 KiB echoes going round here, no madvise and no page
    // fault per request (perf stat, wrk -c32); other bounds not measured.
    static constexpr std::size_t kLargest = 128 * 1024;

    explicit BlockPool(std::size_t spare_bytes);

    // A block of at least `n` bytes, not zeroed, that goes back to the pool
    // when its last reference goes (one of its own when `n` is larger than
    // kLargest).
    std::shared_ptr<char[]> block(std::size_t n);

    // Bytes written in place into a block of the pool: `write(room)` fills
    // up to `n` bytes at `room` and returns how many it wrote.
    template <class Write>
    SharedBytes written(std::size_t n, Write&& write) {
        std::shared_ptr<char[]> owner = block(n);
        char* room = owner.get();
        const std::size_t len = write(room);
        return SharedBytes::held(std::move(owner), std::string_view(room, len));
    }

    // `bytes` copied into a block of the pool.
    SharedBytes copy(std::string_view bytes);

    // The bytes of the freed blocks the pool keeps now.
    std::size_t spare_bytes() const noexcept;

    // Holds the pool still across a fork() (taken before it, let go after it
    // in both processes), so that a child never inherits its lists half
    // changed or locked by a thread that the child does not have.
    void hold() noexcept;
    void let_go() noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The pool that the bodies of requests and responses share, across every
// server of the process: a busy server's bodies come and go in blocks of a
// few sizes, and one pool keeps fewer of them spare than one per use.
BlockPool& body_blocks();

}  // namespace tarnwick
