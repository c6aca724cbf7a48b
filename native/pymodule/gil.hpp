// The interpreter lock, tracked per thread. The stable ABI has no way to ask
// whether this thread holds the lock, so every place that takes or releases
// it goes through these guards and keeps the thread-local flag true.
#pragma once

#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "pymodule/python.hpp"

namespace tarnwick::py {

// Learns, at module start with the lock held, how owned threads make their
// thread states in this interpreter (see OwnThreadGil). -1 with a Python
// exception set when the interpreter's version cannot be read.
int learn_interpreter() noexcept;

// Does this thread hold the interpreter lock (as far as our guards know)?
bool holds_gil() noexcept;
// Marks the current thread as holding the lock; used at entry points where
// the interpreter called us with it held.
void set_holds_gil(bool held) noexcept;

// True once the interpreter has begun to finalise (after every exit callback
// has run, so a stop from any exit callback still finds the interpreter
// whole), read from the interpreter itself without its lock. From then on
// our threads start no Python work and leak references instead of releasing
// them: a thread's Python state is never used after finalisation starts.
// A program that clears or runs its exit callbacks early is not finalising.
bool interpreter_finalizing() noexcept;
// Finds the interpreter's own reading; false when it offers none, and the
// release of the exit callbacks then marks the moment instead.
bool read_finalizing_from_interpreter() noexcept;
void mark_interpreter_finalizing() noexcept;

// Releases the lock for the scope (a blocking wait); retakes it at the end.
// During interpreter exit CPython ends a thread that asks for the lock with
// pthread_exit; that forced unwind must be able to leave the destructor.
class GilRelease {
public:
    GilRelease() noexcept;
    ~GilRelease() noexcept(false);
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Takes the lock for the scope on a thread this module made and owns (a
// blocking-pool or response-producer thread). Such a thread keeps one Python
// thread state for its life: a call then costs only the lock, where a state
// made per call costs far more and an mmap/munmap pair whose TLB shootdowns
// interrupt every other CPU. The thread gives the state back with
// release_own_thread_state() as it ends. Callers check
// interpreter_finalizing() before taking the lock.
class OwnThreadGil {
public:
    // Not noexcept: taking the lock just as finalisation starts may end the
    // thread by a forced unwind, which must be able to leave. Throws
    // bad_alloc when the thread's first state finds no room (on 3.11 only
    // when a check just before finds none: the interpreter itself cannot
    // fail that allocation safely there).
    OwnThreadGil();
    // Releases the lock unless release() did. Reached by an unwind after
    // finalisation began, it touches nothing: a thread that the interpreter
    // ends while it waits for the lock never got it back.
    ~OwnThreadGil();
    OwnThreadGil(const OwnThreadGil&) = delete;
    OwnThreadGil& operator=(const OwnThreadGil&) = delete;

    // The normal end of the scope: releases the lock, keeping the state.
    void release() noexcept;

private:
    bool nested_;  // the thread already held the lock
    bool released_ = false;
};

// Gives back the thread state this thread kept, taking the lock to do so;
// after interpreter finalisation began it is left to the interpreter. Called
// as an owned thread ends, without the lock. Not noexcept: taking the lock
// just as finalisation starts may end the thread by a forced unwind.
void release_own_thread_state();

// Runs f() holding the interpreter lock on a thread this module made and
// owns, keeping the thread's state for its next call. The lock is released
// whenever f() returns or throws, even if finalisation was marked meanwhile
// (the lock taken just before the mark is still this thread's); only the
// forced unwind of a thread that the interpreter ends leaves it alone.
template <class F>
decltype(auto) with_own_thread_gil(F&& f) {
    OwnThreadGil gil;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(f)();
            gil.release();
        } else {
            decltype(auto) result = std::forward<F>(f)();
            gil.release();
            return result;
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        gil.release();
        throw;
    }
}

// Marks the lock as held for the scope of an entry point called by the
// interpreter, restoring the previous flag afterwards.
class GilHeldScope {
public:
    GilHeldScope() noexcept;
    ~GilHeldScope();

private:
    bool previously_held_;
};

}  // namespace tarnwick::py
