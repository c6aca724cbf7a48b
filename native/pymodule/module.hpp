// Module assembly: the exec step adds every exception, class and function in
// a fixed order; each add appends the name to __all__ and then sets the attribute.
#pragma once

#include "pymodule/python.hpp"

namespace tarnwick::py {

// Appends name to module.__all__ (creating the list on the first add), then
// sets the attribute. Returns 0, or -1 with a Python error set.
int add(PyObject* module, const char* name, PyObject* value) noexcept;

// Builds a heap type from a spec (base may be null for object). Returns a new
// reference or null with a Python error set.
PyObject* build_type(PyType_Spec* spec, PyObject* base) noexcept;

}  // namespace tarnwick::py
