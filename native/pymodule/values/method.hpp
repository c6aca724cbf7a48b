// The Python class Method: an HTTP method text, validated, case kept.
#pragma once

#include <string_view>

#include "http/method.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// The class object (borrowed), built once per process; null with an error set.
PyObject* method_type() noexcept;

// Method::parse, raising MethodError (message, "invalid_method") on failure.
http::Method parse_method_or_raise(std::string_view text);

// A new Method instance.
PyObject* new_method(http::Method method);

// The stable hash of value objects: the SipHash-1-3 result read as a signed
// integer, with -1 (the interpreter's error marker) turned into -2.
Py_hash_t stable_hash(std::uint64_t h) noexcept;

// Rich comparison of value objects: == with an object of the same class asks
// equal(self, other); != negates Python's == between the two objects; every
// other case is NotImplemented (so no ordering).
PyObject* compare_values(PyObject* self, PyObject* other, int op, bool (*equal)(PyObject*, PyObject*));

}  // namespace tarnwick::py
