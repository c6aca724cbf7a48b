// The module's classes and functions, and the order the exec step adds them:
// exceptions, classes 1 to 14, the nine functions, classes 15 to 27.
//
// Each class or function lives in its own file and registers itself with a
// static RegisterClass / RegisterFunction object; the exec step walks the
// fixed order below and adds what is registered.
#pragma once

#include <cstdint>

#include "pymodule/once_slot.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

enum class ClassId : std::uint8_t {
    PathPolicy = 1,
    StaticPolicy,
    RequestTarget,
    SecureRoot,
    ResolvedResource,
    ResolvedFile,
    ResolvedDirectory,
    ResponsePlan,
    BodySource,
    Method,
    HttpVersion,
    HeaderBlock,
    ConnectionInfo,
    CanonicalRequest,  // 14
    RequestBody,       // 15
    BodyChunkIterator,
    Request,
    TunnelRequest,
    TunnelCapability,
    Tunnel,
    Response,
    StaticResponder,
    StaticPolicyWrapper,
    ServerSecureRoot,
    ServerBodySource,
    ServerRequestError,
    Server,  // 27
};
inline constexpr int kClassCount = 27;
inline constexpr int kClassesBeforeFunctions = 14;

enum class FunctionId : std::uint8_t {
    validate_method = 1,
    validate_request_body,
    validate_request_target,
    generate_etag,
    parse_method,
    parse_http_version,
    validate_trailers,
    validate_interim,
    _run_cli,  // 9
};
inline constexpr int kFunctionCount = 9;

// Returns the class's type object (borrowed, process lifetime), building it on
// first use; null with a Python error set on failure.
using TypeAccessor = PyObject* (*)() noexcept;

struct RegisterClass {
    RegisterClass(ClassId id, const char* name, TypeAccessor accessor) noexcept;
};

// A module-level function; its PyMethodDef must have static storage duration.
struct RegisterFunction {
    RegisterFunction(FunctionId id, PyMethodDef* def) noexcept;
};

// Adds every registered class and function to the module in the fixed order.
int add_classes_and_functions(PyObject* module) noexcept;

// The type object of a registered class (borrowed), or null with an error set
// ("failed to create type object for `{}`") when it is not registered or fails.
PyObject* class_type_object(ClassId id) noexcept;

// Builds and caches a heap type once per process: the common path of every
// TypeAccessor. base may be null (object).
PyObject* cached_type(OnceSlot& slot, PyType_Spec* spec, PyObject* base = nullptr) noexcept;

}  // namespace tarnwick::py
