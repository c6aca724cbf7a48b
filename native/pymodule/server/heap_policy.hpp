// The allocator's policy while the process serves: freed memory at the top
// of a thread's heap is kept for the next blocks, up to a few MiB, instead
// of going back to the system as soon as it passes 128 KiB.
#pragma once

namespace tarnwick::py {

// Set once, when the process starts its first server; later calls do nothing.
void keep_heap_tops_while_serving() noexcept;

}  // namespace tarnwick::py
