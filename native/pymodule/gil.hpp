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
