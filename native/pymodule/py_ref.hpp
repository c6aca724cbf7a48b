// PyRef: an owned reference to a Python object. Dropping it on a thread that
// does not hold the interpreter lock defers the decrement to a pending list,
// released the next time any thread holds the lock.
#pragma once

#include <utility>

#include "pymodule/python.hpp"

namespace tarnwick::py {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes ownership of a new reference (may be null).
    static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
    // Adds a reference; the caller must hold the lock.
    static PyRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            reset();
            obj_ = std::exchange(o.obj_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    // A second reference; the caller must hold the lock.
    PyRef clone() const noexcept { return borrow(obj_); }
    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Gives the reference to the caller (e.g. to return it to Python).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    void reset() noexcept;

private:
    explicit PyRef(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Releases the references dropped by threads without the lock. Call with the lock held.
void release_pending_refs() noexcept;
// Number of deferred references waiting (for tests and diagnostics).
std::size_t pending_ref_count() noexcept;
// Holds the pending list still across a fork() (taken before it, let go after
// it in both processes), so that a child never inherits it half changed or
// locked by a thread that the child does not have.
void hold_pending_refs() noexcept;
void let_go_pending_refs() noexcept;

}  // namespace tarnwick::py
