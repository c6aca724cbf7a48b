#include "pymodule/gil.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#include "pymodule/py_ref.hpp"

namespace tarnwick::py {
namespace {
thread_local bool t_holds_gil = false;
std::atomic<bool> g_finalizing{false};

// The thread state an owned thread keeps between calls (the lock released).
// Made by PyGILState_Ensure, so the thread's own PyGILState calls find and
// reuse it; given back by the matching PyGILState_Release.
thread_local PyThreadState* t_kept = nullptr;

// CPython cannot fail to allocate a new thread's state: 3.11 goes on with the
// null state and crashes, later versions abort. So room for it is taken from
// the C library's allocator (the interpreter's raw one) first, and handed
// back just before the state is made: a thread that finds none gets
// bad_alloc, not a dead process. Far larger than any version's thread state,
// so a state still fits when other threads take some of that room back in
// between.
constexpr std::size_t kThreadStateRoom = std::size_t{64} << 10;

void make_thread_state() {
    void* room = std::malloc(kThreadStateRoom);
    if (!room) throw std::bad_alloc();
    asm volatile("" : : "r"(room) : "memory");  // an allocation the compiler may not elide
    std::free(room);
    PyGILState_Ensure();
}
}  // namespace

bool holds_gil() noexcept { return t_holds_gil; }
void set_holds_gil(bool held) noexcept { t_holds_gil = held; }

// The interpreter's own flag: Py_IsFinalizing (3.13 and later) or
// _Py_IsFinalizing (earlier), neither in the limited API before 3.13, so
// looked up in the process; both read an atomic, safe without the lock.
namespace {
using IsFinalizing = int (*)();
std::atomic<IsFinalizing> g_is_finalizing{nullptr};
}  // namespace

bool read_finalizing_from_interpreter() noexcept {
    for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
        if (void* fn = ::dlsym(RTLD_DEFAULT, name)) {
            g_is_finalizing.store(reinterpret_cast<IsFinalizing>(fn), std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool interpreter_finalizing() noexcept {
    if (g_finalizing.load(std::memory_order_acquire)) return true;
    const IsFinalizing read = g_is_finalizing.load(std::memory_order_acquire);
    return read && read() != 0;
}
void mark_interpreter_finalizing() noexcept { g_finalizing.store(true, std::memory_order_release); }

GilRelease::GilRelease() noexcept {
    t_holds_gil = false;
    state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
    PyEval_RestoreThread(state_);
    t_holds_gil = true;
    release_pending_refs();
}

OwnThreadGil::OwnThreadGil() : nested_(t_holds_gil) {
    if (nested_) return;
    if (t_kept) PyEval_RestoreThread(t_kept);
    else make_thread_state();  // the first call on this thread
    t_holds_gil = true;
    release_pending_refs();
}

OwnThreadGil::~OwnThreadGil() {
    if (released_ || nested_) return;
    if (interpreter_finalizing()) {
        t_holds_gil = false;
        t_kept = nullptr;  // the interpreter owns the state now
        return;
    }
    release();
}

void OwnThreadGil::release() noexcept {
    if (released_ || nested_) return;
    released_ = true;
    release_pending_refs();
    t_holds_gil = false;
    t_kept = PyEval_SaveThread();
}

void release_own_thread_state() {
    PyThreadState* state = std::exchange(t_kept, nullptr);
    if (!state || interpreter_finalizing()) return;  // after finalisation began the interpreter owns it
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);  // deletes the state, releases the lock
}

GilHeldScope::GilHeldScope() noexcept : previously_held_(t_holds_gil) {
    t_holds_gil = true;
    release_pending_refs();
}

GilHeldScope::~GilHeldScope() { t_holds_gil = previously_held_; }

}  // namespace tarnwick::py
