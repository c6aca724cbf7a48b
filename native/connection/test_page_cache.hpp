// For tests: the page cache made to hold a file, or not, on demand. Whether
// the kernel's cache holds a file's pages is not for a test to decide:
// posix_fadvise may keep them, and the readahead that a missed read starts
// may fill them before the next look. A file body reads from the cache with
// preadv2(RWF_NOWAIT), so this header replaces preadv2 in the test
// executable that includes it (include it in exactly one of its translation
// units). While a PageCacheAs lives, every such read in the process answers
// as the chosen cache would: refused with EAGAIN when it holds nothing, read
// in full when it holds everything; every other read goes to the C library.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace tarnwick::testing_page_cache {

enum class Cache { Kernel, HoldsNothing, HoldsEverything };

namespace detail {
inline std::atomic<Cache> g_cache{Cache::Kernel};
inline std::atomic<std::size_t> g_refused{0};
inline std::atomic<std::size_t> g_served{0};
}  // namespace detail

// One at a time: the choice holds for every thread until it is destroyed.
class PageCacheAs {
public:
    explicit PageCacheAs(Cache cache) {
        detail::g_refused = 0;
        detail::g_served = 0;
        detail::g_cache = cache;
    }
    ~PageCacheAs() { detail::g_cache = Cache::Kernel; }
    PageCacheAs(const PageCacheAs&) = delete;
    PageCacheAs& operator=(const PageCacheAs&) = delete;

    // Reads that asked not to wait, since this choice was made: refused as
    // a cache miss, or served as a hit.
    static std::size_t refused() { return detail::g_refused; }
    static std::size_t served() { return detail::g_served; }
};

}  // namespace tarnwick::testing_page_cache

extern "C" ssize_t preadv2(int fd, const iovec* iov, int count, off_t offset, int flags) {
    namespace d = tarnwick::testing_page_cache::detail;
    using Cache = tarnwick::testing_page_cache::Cache;
    using Real = ssize_t (*)(int, const iovec*, int, off_t, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "preadv2"));
    const Cache cache = d::g_cache;
    if ((flags & RWF_NOWAIT) && cache == Cache::HoldsNothing) {
        ++d::g_refused;
        errno = EAGAIN;
        return -1;
    }
    if ((flags & RWF_NOWAIT) && cache == Cache::HoldsEverything) {
        ++d::g_served;
        return real(fd, iov, count, offset, flags & ~RWF_NOWAIT);
    }
    return real(fd, iov, count, offset, flags);
}
