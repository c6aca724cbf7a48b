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
// Bound to the thread as it is made, so the thread's own PyGILState calls
// find and reuse it; it counts as one PyGILState hold, whose release with
// PyGILState_Release deletes it.
thread_local PyThreadState* t_kept = nullptr;

// The interpreter whose thread states owned threads make themselves, where
// PyThreadState_New answers null when it finds no room (3.10, 3.12 and
// later) and binds the state to the thread when it does. Null on 3.11, whose
// PyThreadState_New goes on with the null state and crashes.
std::atomic<PyInterpreterState*> g_state_interpreter{nullptr};

// On 3.11 nothing the module calls can fail safely for want of a state
// (PyGILState_Ensure makes its state with that PyThreadState_New), so room
// for it is taken from the C library's allocator (the interpreter's raw one)
// first, and handed back just before the state is made: a thread that finds
// none gets bad_alloc. That narrows the window but cannot close it: another
// thread may take the room in between. Far larger than any version's thread
// state, so a state still fits when other threads take some of it.
constexpr std::size_t kThreadStateRoom = std::size_t{64} << 10;

void make_thread_state() {
    if (PyInterpreterState* interpreter = g_state_interpreter.load(std::memory_order_acquire)) {
        PyThreadState* state = PyThreadState_New(interpreter);
        if (!state) throw std::bad_alloc();
        PyEval_RestoreThread(state);
        return;
    }
    void* room = std::malloc(kThreadStateRoom);
    if (!room) throw std::bad_alloc();
    asm volatile("" : : "r"(room) : "memory");  // an allocation the compiler may not elide
    std::free(room);
    PyGILState_Ensure();
}
}  // namespace

int learn_interpreter() noexcept {
    PyObject* version = PySys_GetObject("version_info");  // borrowed
    PyObject* minor = version ? PySequence_GetItem(version, 1) : nullptr;
    if (!minor) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "sys.version_info is missing");
        return -1;
    }
    const long n = PyLong_AsLong(minor);
    Py_DECREF(minor);
    if (n == -1 && PyErr_Occurred()) return -1;
    g_state_interpreter.store(n == 11 ? nullptr : PyInterpreterState_Get(), std::memory_order_release);
    return 0;
}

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
