/*
 * Turns error values held as plain C++ data into Python exceptions, and creates the module's
 * exception classes on demand. The throw helpers pack a class tag and arguments into an ErrorValue
 * and throw it; raise() later resolves the tag to a class object, builds the arguments and sets
 * the error indicator. Class objects come from a constant table and a parallel array of once-only
 * slots, both indexed by the ExceptionClass value. Building and throwing need no interpreter lock;
 * resolving a class and raising do.
 */
#include "pymodule/errors.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "pymodule/gil.hpp"
#include "pymodule/once_slot.hpp"

namespace tarnwick::py {
namespace {

struct ExceptionRow {
    const char* name;
    const char* full_name;
    const char* doc;
    int base;  // index into the table, or -1 for Exception
};

// Row order must match ExceptionClass, whose value is the index, and base numbers shift if rows
// move. RequestBodyTooLargeError, for example, is row 10 with base 8, RequestBodyError, whose base
// 0 is TarnwickError, where -1 ends the chain at Exception.
constexpr std::array<ExceptionRow, kExceptionClassCount> kExceptions{{
    {"TarnwickError", "_native.TarnwickError", "Base exception for tarnwick native primitives.", -1},
    {"PathPolicyError", "_native.PathPolicyError", "Path validation or confinement error.", 0},
    {"RequestTargetError", "_native.RequestTargetError", "Malformed or unsupported request target.", 0},
    {"SecureRootError", "_native.SecureRootError", "Secure root initialization or resolution error.", 0},
    {"RequestValidationError", "_native.RequestValidationError", "Request validation error.", 0},
    {"BodySourceError", "_native.BodySourceError", "Body source conversion error.", 0},
    {"ResponseConstructionError", "_native.ResponseConstructionError", "Response construction or validation error.", 0},
    {"LifecycleError", "_native.LifecycleError", "Server lifecycle error (double start, stop before start, etc.).", 0},
    {"RequestBodyError", "_native.RequestBodyError", "Request body consumption error.", 0},
    {"RequestBodyRejectedError", "_native.RequestBodyRejectedError", "Request body rejected by policy.", 8},
    {"RequestBodyTooLargeError", "_native.RequestBodyTooLargeError", "Request body too large.", 8},
    {"RequestBodyTimeoutError", "_native.RequestBodyTimeoutError", "Request body read timed out.", 8},
    {"RequestBodyDisconnectedError", "_native.RequestBodyDisconnectedError", "Client disconnected during body read.", 8},
    {"RequestBodyIncompleteError", "_native.RequestBodyIncompleteError", "Request body incomplete.", 8},
    {"RequestBodyConsumedError", "_native.RequestBodyConsumedError", "Request body already consumed.", 8},
    {"RequestBodyCancelledError", "_native.RequestBodyCancelledError", "Request body consumption cancelled.", 8},
    {"MethodError", "_native.MethodError", "Invalid HTTP method.", 0},
    {"HttpVersionError", "_native.HttpVersionError", "Unsupported HTTP version.", 0},
    {"HeaderError", "_native.HeaderError", "Invalid header name or value.", 0},
    {"DuplicateHeaderError", "_native.DuplicateHeaderError", "Duplicate header encountered on unique access.", 0},
}};

// Allocated once and never freed, so no destructor runs on the slots at process exit.
std::array<OnceSlot, kExceptionClassCount>& exception_slots() {
    static auto* slots = new std::array<OnceSlot, kExceptionClassCount>;
    return *slots;
}

PyObject* builtin_type(BuiltinError c) noexcept {
    switch (c) {
        case BuiltinError::ValueError: return PyExc_ValueError;
        case BuiltinError::OSError: return PyExc_OSError;
        case BuiltinError::RuntimeError: return PyExc_RuntimeError;
        case BuiltinError::TypeError: return PyExc_TypeError;
        case BuiltinError::OverflowError: return PyExc_OverflowError;
        case BuiltinError::ConnectionError: return PyExc_ConnectionError;
        case BuiltinError::IndexError: return PyExc_IndexError;
        case BuiltinError::StopIteration: return PyExc_StopIteration;
        case BuiltinError::MemoryError: return PyExc_MemoryError;
        case BuiltinError::AttributeError: return PyExc_AttributeError;
    }
    // Reached only by a value outside the enumerators.
    return PyExc_RuntimeError;
}

// Returns a new reference, or null with a Python error set. Invalid UTF-8 becomes replacement
// characters, so a bad byte in a message cannot turn the intended exception into a decoding error.
PyObject* arg_object(const ErrorArg& a) noexcept {
    if (const auto* s = std::get_if<std::string>(&a))
        return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
    return PyLong_FromLongLong(std::get<std::int64_t>(a));
}

}  // namespace

const char* exception_name(ExceptionClass c) noexcept { return kExceptions[static_cast<std::size_t>(c)].name; }

PyObject* exception_type_object(ExceptionClass c) noexcept {
    const auto index = static_cast<std::size_t>(c);
    // Asking for a derived class recurses here for its base, which fills its own slot; the chain
    // must therefore stay free of cycles.
    return exception_slots()[index].get_or_create([index]() -> PyObject* {
        const ExceptionRow& row = kExceptions[index];
        PyObject* base = row.base < 0 ? PyExc_Exception
                                      : exception_type_object(static_cast<ExceptionClass>(row.base));
        if (!base) return nullptr;
        PyObject* type = PyErr_NewExceptionWithDoc(row.full_name, row.doc, base, nullptr);
        if (!type) {
            // Keep the interpreter's reason as the cause of ours.
            PyObject *t, *v, *tb;
            // Fetching takes ownership of the first error and clears the indicator, since setting
            // the new error would otherwise discard it.
            PyErr_Fetch(&t, &v, &tb);
            PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
            if (v) {
                PyObject *t2, *v2, *tb2;
                PyErr_Fetch(&t2, &v2, &tb2);
                // The fetched value may still be the bare message text; a cause can only be
                // attached to an exception instance.
                PyErr_NormalizeException(&t2, &v2, &tb2);
                PyException_SetCause(v2, v);  // steals v
                PyErr_Restore(t2, v2, tb2);
            }
            Py_XDECREF(t);
            Py_XDECREF(tb);
        }
        return type;
    });
}

ErrorValue ErrorValue::ours(ExceptionClass c, std::string message) { return {c, {std::move(message)}}; }
ErrorValue ErrorValue::ours(ExceptionClass c, std::string message, std::string code) {
    return {c, {std::move(message), std::move(code)}};
}
ErrorValue ErrorValue::builtin(BuiltinError c, std::string message) { return {c, {std::move(message)}}; }

// If a step fails, the indicator holds that step's error instead of the intended one.
void ErrorValue::raise() const noexcept {
    PyObject* type;
    if (const auto* ours = std::get_if<ExceptionClass>(&cls)) {
        type = exception_type_object(*ours);
        if (!type) return;  // error already set
    } else {
        type = builtin_type(std::get<BuiltinError>(cls));
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
    if (!tuple) return;
    for (std::size_t i = 0; i < args.size(); ++i) {
        PyObject* item = arg_object(args[i]);
        if (!item) {
            Py_DECREF(tuple);
            return;
        }
        // Steals the reference to item, so only the tuple needs releasing.
        PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), item);
    }
    // Calling the class lets Python choose the instance: OSError with arguments 2 and a text
    // yields a FileNotFoundError.
    PyObject* exc = PyObject_Call(type, tuple, nullptr);
    Py_DECREF(tuple);
    if (!exc) return;
    PyErr_SetObject(type, exc);
    // The indicator keeps its own reference, so ours is dropped.
    Py_DECREF(exc);
}

void throw_builtin(BuiltinError c, std::string message) { throw PythonError(ErrorValue::builtin(c, std::move(message))); }
void throw_ours(ExceptionClass c, std::string message) { throw PythonError(ErrorValue::ours(c, std::move(message))); }
void throw_ours(ExceptionClass c, std::string message, std::string code) {
    throw PythonError(ErrorValue::ours(c, std::move(message), std::move(code)));
}

// Passes the pointer through with its ownership unchanged, so calls can be wrapped inline.
PyObject* check(PyObject* p) {
    if (!p) throw ErrorAlreadySet();
    return p;
}

}  // namespace tarnwick::py
