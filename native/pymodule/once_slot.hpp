// A process-wide slot for one Python object (a class or exception type),
// created once and kept for the life of the process.
#pragma once

#include <atomic>
#include <mutex>

#include "pymodule/gil.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

class OnceSlot {
public:
    // Returns the stored object (borrowed), creating it with make() on first
    // use. make() runs with the interpreter lock held and returns a new
    // reference or null with a Python error set. A thread that must wait for
    // another creator releases the interpreter lock while it waits, so two
    // threads neither deadlock nor create the object twice.
    template <class Make>
    PyObject* get_or_create(Make&& make) noexcept {
        if (PyObject* o = object_.load(std::memory_order_acquire)) return o;
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        if (!lock.try_lock()) {
            GilRelease release;
            lock.lock();
        }
        if (PyObject* o = object_.load(std::memory_order_acquire)) return o;
        PyObject* o = make();
        if (o) object_.store(o, std::memory_order_release);
        return o;
    }
    PyObject* peek() const noexcept { return object_.load(std::memory_order_acquire); }

private:
    std::atomic<PyObject*> object_{nullptr};
    std::mutex mutex_;
};

}  // namespace tarnwick::py
