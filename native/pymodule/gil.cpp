#include "pymodule/gil.hpp"

#include <atomic>

#include "pymodule/py_ref.hpp"

namespace tarnwick::py {
namespace {
thread_local bool t_holds_gil = false;
std::atomic<bool> g_finalizing{false};
}  // namespace

bool holds_gil() noexcept { return t_holds_gil; }
void set_holds_gil(bool held) noexcept { t_holds_gil = held; }

bool interpreter_finalizing() noexcept { return g_finalizing.load(std::memory_order_acquire); }
void mark_interpreter_finalizing() noexcept { g_finalizing.store(true, std::memory_order_release); }

GilRelease::GilRelease() noexcept {
    t_holds_gil = false;
    state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
    PyEval_RestoreThread(state_);
    t_holds_gil = true;
    release_pending_refs();
}

GilAcquire::GilAcquire() noexcept : previously_held_(t_holds_gil) {
    state_ = PyGILState_Ensure();
    t_holds_gil = true;
    release_pending_refs();
}

GilAcquire::~GilAcquire() {
    release_pending_refs();
    t_holds_gil = previously_held_;
    PyGILState_Release(state_);
}

GilHeldScope::GilHeldScope() noexcept : previously_held_(t_holds_gil) {
    t_holds_gil = true;
    release_pending_refs();
}

GilHeldScope::~GilHeldScope() { t_holds_gil = previously_held_; }

}  // namespace tarnwick::py
