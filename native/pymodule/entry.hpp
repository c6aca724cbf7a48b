// Entry trampolines: every function the interpreter calls goes through one.
// C++ exceptions never cross into CPython: they become Python exceptions
// (std::bad_alloc becomes MemoryError). Thread cancellation still unwinds.
#pragma once

#include <cxxabi.h>

#include <new>
#include <type_traits>

#include "pymodule/errors.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// Sets the Python error for the exception being handled (call inside catch).
void set_error_from_current_exception() noexcept;

template <class R>
constexpr R error_return() noexcept {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else if constexpr (std::is_void_v<R>)
        return;
    else
        return static_cast<R>(-1);
}

template <auto F>
struct Entry;

template <class R, class... A, R (*F)(A...)>
struct Entry<F> {
    // Not declared noexcept only so that thread cancellation can unwind;
    // every other exception stops here.
    static R call(A... args) {
        GilHeldScope held;
        try {
            return F(args...);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            set_error_from_current_exception();
            if constexpr (std::is_void_v<R>) {
                // Nothing can carry the error further (deallocation).
                PyErr_WriteUnraisable(nullptr);
            } else {
                return error_return<R>();
            }
        }
    }
};

// The trampoline for F, as a plain function pointer for a slot or method table.
template <auto F>
constexpr auto entry = &Entry<F>::call;

// The method-table entry of a METH_VARARGS | METH_KEYWORDS function.
template <auto F>
PyCFunction keywords_method() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

}  // namespace tarnwick::py
