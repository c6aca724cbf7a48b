#include "pymodule/server/heap_policy.hpp"

#include <malloc.h>

namespace tarnwick::py {
namespace {

// A handler server reads and answers bodies of tens of KiB on many
// connections at once, and its Python thread frees them in whatever order
// their responses leave. By default glibc gives the free top of a thread's
// heap back once it passes 128 KiB and faults those pages in again, zeroed,
// for the next blocks: with a 64 KiB echo at 32 connections, once every 20
// requests, 3-7 page faults and about 10 us of CPU per request, and a TLB
// flush interrupt to every core the process runs on at each give-back.
// Setting one threshold stops glibc's own adjustment of both (which would
// move them to these values once a 1 MiB block had been freed), so both are
// set: blocks under 1 MiB come from the heaps, and each heap keeps up to
// 4 MiB of free top.
constexpr int kMmapThreshold = 1 << 20;
constexpr int kTrimThreshold = 4 << 20;

}  // namespace

void keep_heap_tops_while_serving() noexcept {
    static const bool set = [] {
        mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
        mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
        return true;
    }();
    (void)set;
}

}  // namespace tarnwick::py
