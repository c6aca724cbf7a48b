// What a thread that runs the module's work sets up as it starts.
#pragma once

#include <exception>

namespace tarnwick {

// Sets up the calling thread's C++ exception state now. The C++ runtime,
// loaded along with this module, allocates a thread's exception state on the
// thread's first throw; when memory has run out by then, the C library ends
// the process instead of failing the allocation. Every thread that runs the
// module's work calls this as it starts, while memory is still there.
inline void prime_exception_state() noexcept { (void)std::uncaught_exceptions(); }

}  // namespace tarnwick
