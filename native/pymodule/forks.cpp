#include "pymodule/forks.hpp"

#include <pthread.h>

#include <atomic>

#include "base/block_pool.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/python.hpp"
#include "pymodule/ref_sweep.hpp"

namespace tarnwick::py {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// The module's locks, taken by the forking thread in one order before the
// fork and let go after it in both processes; the child then counts one
// more fork.
void before_fork() noexcept {
    hold_ref_sweeps();
    hold_pending_refs();
    body_blocks().hold();
}
void in_parent() noexcept {
    body_blocks().let_go();
    let_go_pending_refs();
    let_go_ref_sweeps();
}
void in_child() noexcept {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    body_blocks().let_go();
    let_go_pending_refs();
    let_go_ref_sweeps();
}

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

int watch_forks() noexcept {
    static std::atomic<bool> registered{false};
    if (registered.exchange(true)) return 0;
    if (pthread_atfork(before_fork, in_parent, in_child) == 0) return 0;
    registered.store(false);
    PyErr_NoMemory();  // its only failure
    return -1;
}

}  // namespace tarnwick::py
