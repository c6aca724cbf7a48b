// The module's exception classes and error values that cross threads.
//
// A raise site records which class to raise and with which arguments (plain
// C++ values); the Python exception is only made when the error reaches
// Python under the interpreter lock. Worker threads never touch Python.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "pymodule/python.hpp"

namespace tarnwick::py {

// The module's own exceptions, in the order the module adds them.
enum class ExceptionClass : std::uint8_t {
    TarnwickError,
    PathPolicyError,
    RequestTargetError,
    SecureRootError,
    RequestValidationError,
    BodySourceError,
    ResponseConstructionError,
    LifecycleError,
    RequestBodyError,
    RequestBodyRejectedError,
    RequestBodyTooLargeError,
    RequestBodyTimeoutError,
    RequestBodyDisconnectedError,
    RequestBodyIncompleteError,
    RequestBodyConsumedError,
    RequestBodyCancelledError,
    MethodError,
    HttpVersionError,
    HeaderError,
    DuplicateHeaderError,
};
inline constexpr std::size_t kExceptionClassCount = 20;

const char* exception_name(ExceptionClass c) noexcept;

// The class object, created once per process on first use (its base first).
// Returns a borrowed reference valid for the life of the process, or null with
// a Python error set. Needs the interpreter lock.
PyObject* exception_type_object(ExceptionClass c) noexcept;

// Built-in exception classes the module raises.
enum class BuiltinError : std::uint8_t {
    ValueError,
    OSError,
    RuntimeError,
    TypeError,
    OverflowError,
    ConnectionError,
    IndexError,
    StopIteration,
    MemoryError,
    AttributeError,
};

// One argument of an exception: a text or an integer.
using ErrorArg = std::variant<std::string, std::int64_t>;

// An exception to raise later, under the interpreter lock.
struct ErrorValue {
    std::variant<ExceptionClass, BuiltinError> cls;
    std::vector<ErrorArg> args;

    static ErrorValue ours(ExceptionClass c, std::string message);
    static ErrorValue ours(ExceptionClass c, std::string message, std::string code);
    static ErrorValue builtin(BuiltinError c, std::string message);

    // Sets the Python error indicator. Needs the interpreter lock.
    void raise() const noexcept;
};

// Thrown inside binding code to leave an entry point with a Python exception.
class PythonError : public std::exception {
public:
    explicit PythonError(ErrorValue v) : value_(std::move(v)) {}
    const ErrorValue& value() const noexcept { return value_; }
    const char* what() const noexcept override { return "python error"; }

private:
    ErrorValue value_;
};

// Thrown when the Python error indicator is already set.
class ErrorAlreadySet : public std::exception {
public:
    const char* what() const noexcept override { return "python error already set"; }
};

[[noreturn]] void throw_builtin(BuiltinError c, std::string message);
[[noreturn]] void throw_ours(ExceptionClass c, std::string message);
[[noreturn]] void throw_ours(ExceptionClass c, std::string message, std::string code);
// Throws ErrorAlreadySet when p is null.
PyObject* check(PyObject* p);

}  // namespace tarnwick::py
