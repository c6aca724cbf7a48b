// The interpreter lock, tracked per thread. The stable ABI has no way to ask
// whether this thread holds the lock, so every place that takes or releases
// it goes through these guards and keeps the thread-local flag true.
#pragma once

#include "pymodule/python.hpp"

namespace tarnwick::py {

// Does this thread hold the interpreter lock (as far as our guards know)?
bool holds_gil() noexcept;
// Marks the current thread as holding the lock; used at entry points where
// the interpreter called us with it held.
void set_holds_gil(bool held) noexcept;

// Once set (by an atexit hook), detached threads stop taking the lock.
bool interpreter_finalizing() noexcept;
void mark_interpreter_finalizing() noexcept;

// Releases the lock for the scope (a blocking wait); retakes it at the end.
class GilRelease {
public:
    GilRelease() noexcept;
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Takes the lock for the scope from a thread that may not hold it.
class GilAcquire {
public:
    GilAcquire() noexcept;
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
    bool previously_held_;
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
    OwnThreadGil() noexcept;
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
