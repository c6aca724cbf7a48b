// Sweeps of the references dropped off the interpreter lock. Such a drop
// waits on the pending list (py_ref.hpp) for the next thread that takes the
// lock; on a busy server that is the next handler call, but a server gone
// idle may have none for good, and a large object let go by a runtime thread
// (a response's bytes, shared with its body until it was sent or its
// connection was cut) stayed alive with it. A drop that frees much asks for
// a sweep: a job on the blocking pool of a running handler server that, when
// nobody has taken the lock meanwhile, takes it and releases the list. At
// most one sweep is queued at a time; with no server running, the list waits
// for the next thread that takes the lock, as before.
#pragma once

#include <utility>

#include "concurrency/blocking_pool.hpp"
#include "pymodule/py_ref.hpp"

namespace tarnwick::py {

// Asks for a sweep of the pending list. Throws nothing; cheap when one is
// queued already (an atomic exchange).
void request_ref_sweep() noexcept;

// A reference to an object that frees much (a large body's bytes): let go
// of off the lock, it asks for a sweep.
class SweptRef {
public:
    explicit SweptRef(PyRef ref) noexcept : ref_(std::move(ref)) {}
    ~SweptRef();
    SweptRef(const SweptRef&) = delete;
    SweptRef& operator=(const SweptRef&) = delete;

private:
    PyRef ref_;
};

// Lends a server's blocking pool to the sweeps for as long as it lives.
// Made and dropped on any thread; a pool shut down meanwhile refuses them.
class RefSweepPool {
public:
    explicit RefSweepPool(concurrency::BlockingPool::Handle pool);
    ~RefSweepPool();
    RefSweepPool(const RefSweepPool&) = delete;
    RefSweepPool& operator=(const RefSweepPool&) = delete;
};

// Holds the pools lent still across a fork() (taken before it, let go after
// it in both processes), so that a child never finds their list locked by a
// thread that it does not have.
void hold_ref_sweeps() noexcept;
void let_go_ref_sweeps() noexcept;

}  // namespace tarnwick::py
