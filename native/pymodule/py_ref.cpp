#include "pymodule/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "pymodule/gil.hpp"

namespace tarnwick::py {
namespace {

struct PendingRefs {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    // objects.size(), read without the mutex: a thread that takes the lock
    // (every call into the module does) looks at the list only when something
    // is on it, instead of locking its mutex for nothing.
    std::atomic<std::size_t> count{0};
};

// Leaked on purpose: detached threads may drop references during exit.
PendingRefs& pending() {
    static auto* p = new PendingRefs;
    return *p;
}

}  // namespace

void PyRef::reset() noexcept {
    PyObject* o = std::exchange(obj_, nullptr);
    if (!o) return;
    // The interpreter is going away: leak. A thread being ended by CPython
    // unwinds through here still flagged as holding the lock.
    if (interpreter_finalizing()) return;
    if (holds_gil()) {
        Py_DECREF(o);
        return;
    }
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    try {
        p.objects.push_back(o);
    } catch (...) {
        // Out of memory: leaking one reference is the only safe choice.
    }
    p.count.store(p.objects.size(), std::memory_order_release);
}

void release_pending_refs() noexcept {
    if (interpreter_finalizing()) return;  // a finaliser could end this thread mid-call
    auto& p = pending();
    // One dropped after this look is released by the next thread that takes the lock.
    if (p.count.load(std::memory_order_acquire) == 0) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(p.mutex);
        if (p.objects.empty()) return;
        batch.swap(p.objects);
        p.count.store(0, std::memory_order_relaxed);
    }
    for (PyObject* o : batch) Py_DECREF(o);
    // The emptied list goes back, so the next references dropped reuse its room.
    batch.clear();
    std::lock_guard lock(p.mutex);
    if (p.objects.empty()) p.objects.swap(batch);
}

void hold_pending_refs() noexcept { pending().mutex.lock(); }
void let_go_pending_refs() noexcept { pending().mutex.unlock(); }

std::size_t pending_ref_count() noexcept {
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    return p.objects.size();
}

}  // namespace tarnwick::py
