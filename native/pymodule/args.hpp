// Argument binding and conversion shared by every method and function.
// Parameters are positional-or-keyword; a wrong type raises TypeError that
// names the argument; an integer out of range raises OverflowError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pymodule/py_ref.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// Binds args/kwargs to the parameter names; out[i] is a borrowed reference or
// null when omitted. The first `required` parameters must be given.
// Throws PythonError(TypeError) with the interpreter's usual wording.
void bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    std::initializer_list<const char*> names, std::size_t required, PyObject** out);

bool is_none(PyObject* o) noexcept;

// True or False, or NumPy's boolean scalar; never an int.
bool to_bool(PyObject* o, const char* arg);
// Python int to an unsigned integer of at most `max`; negative or larger: OverflowError.
std::uint64_t to_unsigned(PyObject* o, const char* arg, std::uint64_t max);
std::int64_t to_signed(PyObject* o, const char* arg);
// int or float (not bool-specific).
double to_double(PyObject* o, const char* arg);
// A str as UTF-8 (a str with lone surrogates raises the encoding error).
std::string to_str(PyObject* o, const char* arg);
// bytes, bytearray, or a sequence of ints 0..255; never a str.
std::string to_bytes(PyObject* o, const char* arg);

// New references of every item of a sequence (a str is refused).
std::vector<PyRef> sequence_items(PyObject* o, const char* arg);

// Text of a Python object's type name (for messages).
std::string type_name(PyObject* o);

}  // namespace tarnwick::py
