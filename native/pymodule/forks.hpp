// What a fork() of the host process means to the module. A server's runtime
// threads live only in the process that started them: a forked child holds
// copies of their state that no thread will ever move again, and of locks
// that may stay taken for good. The module counts the forks each process
// came through, so an object can tell that it was made in another process
// and leave what it holds alone; and it keeps its own process-wide locks
// (the list of dropped references, which any thread of the child takes on
// its first call, the pools lent to sweep it, and the pool of body blocks)
// free across the fork.
#pragma once

#include <cstdint>

namespace tarnwick::py {

// Forks between the module's import and this process (0 in the importing
// process). Made before a fork, an object sees a smaller number in the child.
std::uint64_t fork_generation() noexcept;

// Registers the fork handlers, once per process (at import). They touch only
// the module's own state; the host's handlers and settings stay as they are.
// Returns 0, or -1 with a Python error set.
int watch_forks() noexcept;

}  // namespace tarnwick::py
