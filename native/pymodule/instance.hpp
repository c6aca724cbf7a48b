// Instances of the module's classes: a Python object header followed by the
// C++ value, built by placement-new and destroyed in tp_dealloc.
#pragma once

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

template <class T>
struct Instance {
    PyObject ob_base;
    std::optional<T> value;
};

// The C++ value of an instance of a class holding T. The caller knows the type.
template <class T>
T& value_of(PyObject* self) noexcept {
    return *reinterpret_cast<Instance<T>*>(self)->value;
}

// Is o an instance of type (or a subclass)?
inline bool is_instance_of(PyObject* o, PyObject* type) noexcept {
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

// A new instance of type holding value; throws on allocation failure.
// The value is made in its place from what is given (moved once, or copied
// from an lvalue): a large value, such as a request's, is not moved into a
// parameter on the way.
template <class Arg, class T = std::remove_cvref_t<Arg>>
PyObject* new_instance(PyObject* type, Arg&& value) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!self) throw ErrorAlreadySet();
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    new (&inst->value) std::optional<T>();
    try {
        inst->value.emplace(std::forward<Arg>(value));
    } catch (...) {
        Py_DECREF(self);
        throw;
    }
    return self;
}

template <class T>
void dealloc_instance(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    inst->value.~optional<T>();
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    if (free_fn) free_fn(self);
    else PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));  // instances of heap types own a type reference
}

// The tp_dealloc slot value for a class holding T.
template <class T>
constexpr auto dealloc_slot = entry<&dealloc_instance<T>>;

}  // namespace tarnwick::py
