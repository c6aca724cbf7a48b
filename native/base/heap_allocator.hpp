// An allocator for Asio operations that takes their memory from the heap at
// the size asked for. An operation whose handler has no allocator, or
// std::allocator, gets a block from the running thread's cache of freed
// ones instead: the first that is large enough, however much larger (a
// finished request's read buffer, parser or frame). An operation that waits
// as long as its connection idles would keep such a block all that time.
// Bind it to those waits only: for an operation made per request, the cache
// spares an allocation.
#pragma once

#include <cstddef>
#include <memory>

namespace tarnwick {

template <class T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() noexcept = default;
    template <class U>
    HeapAllocator(const HeapAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const HeapAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace tarnwick
