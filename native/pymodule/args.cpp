/*
 * Turns the arguments of a Python call into C++ values. bind_arguments() first spreads positional
 * and keyword arguments over one slot per name, then the converters check each object's type and
 * copy its value out. Failures leave as C++ exceptions, either a new built-in error naming the
 * argument or the Python error already set. An omitted optional argument leaves a null slot, which
 * callers must filter with is_none(), because the converters read the object's type. The calling
 * thread must hold the GIL.
 */
#include "pymodule/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "pymodule/errors.hpp"

namespace tarnwick::py {
namespace {

// Reads a text attribute without failing: an absent, non-string or unencodable value gives an
// empty string. Python errors are cleared, since callers use this while composing an error of
// their own.
std::string attr_text(PyObject* o, const char* name) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
    if (!v || !PyUnicode_Check(v.get())) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
    if (!s) {
        PyErr_Clear();
        return {};
    }
    // The UTF-8 buffer belongs to the string object, so it is copied before v drops its reference.
    return std::string(s, static_cast<std::size_t>(n));
}

[[noreturn]] void wrong_type(const char* arg, const char* expected, PyObject* o) {
    throw_builtin(BuiltinError::TypeError,
                  fmt::format("argument '{}': expected {}, got {}", arg, expected, type_name(o)));
}

// Recognises the type by module and name, so NumPy need be neither imported nor linked.
bool is_numpy_bool(PyObject* o) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    if (attr_text(type, "__module__") != "numpy") return false;
    const std::string name = attr_text(type, "__name__");
    return name == "bool_" || name == "bool";
}

}  // namespace

std::string type_name(PyObject* o) { return attr_text(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"); }

bool is_none(PyObject* o) noexcept { return o == nullptr || o == Py_None; }

// The array out needs names.size() entries. It receives borrowed references, valid while args and
// kwargs keep them alive.
void bind_arguments(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out) {
    const std::size_t count = names.size();
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) throw ErrorAlreadySet();
    if (static_cast<std::size_t>(given) > count) {
        throw_builtin(BuiltinError::TypeError,
                      fmt::format("{}() takes at most {} argument{} ({} given)", function, count,
                                  count == 1 ? "" : "s", given));
    }
    // Null marks an unfilled slot; the duplicate and missing checks both depend on it.
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key))
                throw_builtin(BuiltinError::TypeError, fmt::format("{}() keywords must be strings", function));
            const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
            if (!k) throw ErrorAlreadySet();
            std::size_t index = 0;
            for (const char* n : names) {
                if (std::strcmp(n, k) == 0) break;
                ++index;
            }
            // The search ran off the end, so no name matched.
            if (index == count)
                throw_builtin(BuiltinError::TypeError,
                              fmt::format("'{}' is an invalid keyword argument for {}()", k, function));
            // With names a and b, the call f(1, a=2) fills slot 0 by position and then fails here,
            // reporting position 1.
            if (out[index])
                throw_builtin(BuiltinError::TypeError,
                              fmt::format("argument for {}() given by name ('{}') and position ({})", function, k,
                                          index + 1));
            out[index] = value;
        }
    }
    std::size_t i = 0;
    for (const char* n : names) {
        // The required names are the leading ones. An explicit None is a non-null object and
        // counts as given.
        if (i < required && !out[i])
            throw_builtin(BuiltinError::TypeError,
                          fmt::format("{}() missing required argument '{}' (pos {})", function, n, i + 1));
        ++i;
    }
}

bool to_bool(PyObject* o, const char* arg) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        int r = PyObject_IsTrue(o);
        if (r < 0) throw ErrorAlreadySet();
        return r == 1;
    }
    // Truthiness is not enough: 1 or "yes" is a TypeError.
    wrong_type(arg, "bool", o);
}

// The bound max is inclusive. Python's bool derives from int, so True passes as 1.
std::uint64_t to_unsigned(PyObject* o, const char* arg, std::uint64_t max) {
    if (!PyLong_Check(o)) wrong_type(arg, "int", o);
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The all-ones result is both the error marker and the valid value 2^64 - 1, so the error
    // state decides. A negative int also ends here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw_builtin(BuiltinError::OverflowError, fmt::format("argument '{}': value out of range", arg));
    }
    if (v > max) throw_builtin(BuiltinError::OverflowError, fmt::format("argument '{}': value out of range", arg));
    return v;
}

std::int64_t to_signed(PyObject* o, const char* arg) {
    if (!PyLong_Check(o)) wrong_type(arg, "int", o);
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw_builtin(BuiltinError::OverflowError, fmt::format("argument '{}': value out of range", arg));
    }
    return v;
}

double to_double(PyObject* o, const char* arg) {
    // Ints are accepted and converted; one too large for a double, such as 10**400, gives the
    // OverflowError below.
    if (!PyFloat_Check(o) && !PyLong_Check(o)) wrong_type(arg, "float", o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw_builtin(BuiltinError::OverflowError, fmt::format("argument '{}': value out of range", arg));
    }
    return v;
}

std::string to_str(PyObject* o, const char* arg) {
    if (!PyUnicode_Check(o)) wrong_type(arg, "str", o);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw ErrorAlreadySet();
    // Built with the explicit length, so embedded NUL characters survive.
    return std::string(s, static_cast<std::size_t>(n));
}

std::string to_bytes(PyObject* o, const char* arg) {
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw ErrorAlreadySet();
        return std::string(data, static_cast<std::size_t>(n));
    }
    if (PyByteArray_Check(o)) {
        return std::string(PyByteArray_AsString(o), static_cast<std::size_t>(PyByteArray_Size(o)));
    }
    // A str is itself a sequence, so it has to be excluded by name.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) wrong_type(arg, "bytes", o);
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw ErrorAlreadySet();
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(check(PySequence_GetItem(o, i)));
        // The message names the container's type: ['a'] gives "expected bytes, got list".
        if (!PyLong_Check(item.get())) wrong_type(arg, "bytes", o);
        const long v = PyLong_AsLong(item.get());
        // A result of -1 may be a real -1 or a failed conversion. Both are out of range, so one
        // test covers them, and the clear removes any pending error before the new one is raised.
        if (v < 0 || v > 255) {
            PyErr_Clear();
            throw_builtin(BuiltinError::OverflowError, fmt::format("argument '{}': byte must be in range(0, 256)", arg));
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Returns owning references, so the items stay valid if the container changes later. A str is
// refused, as "ab" would otherwise split into "a" and "b".
std::vector<PyRef> sequence_items(PyObject* o, const char* arg) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) wrong_type(arg, "a sequence", o);
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw ErrorAlreadySet();
    std::vector<PyRef> items;
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyRef::steal(check(PySequence_GetItem(o, i))));
    return items;
}

}  // namespace tarnwick::py
