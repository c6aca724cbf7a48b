// ServerBodySource: a body that the first read or conversion consumes.
#include "pymodule/static_files/server_body_source.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/request_response/response.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

// The mutex guards body, which take empties and the property getters read. A std::mutex cannot be
// moved, so the state sits behind a unique_ptr, and that pointer is what gets moved into the
// Python instance.
struct State {
    std::mutex mutex;
    std::optional<http::BodySource> body;  // none once consumed
};
using Value = std::unique_ptr<State>;

// Of two threads calling at once, one gets the body and the other finds none and raises
// ValueError. The error is raised after the inner scope has released the mutex.
http::BodySource take(PyObject* self) {
    State& s = *value_of<Value>(self);
    std::optional<http::BodySource> body;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The swap with an empty optional is what marks the source consumed. Moving out of s.body
        // would leave the optional engaged, with a moved-from body inside, and later calls would
        // still see one.
        body.swap(s.body);
    }
    if (!body) throw_builtin(BuiltinError::ValueError, "BodySource already consumed");
    return std::move(*body);
}

// The kind of the body held, or none once consumed.
std::optional<http::BodySource::Kind> held_kind(PyObject* self) {
    State& s = *value_of<Value>(self);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.body) return std::nullopt;
    return s.body->kind();
}

// The body leaves the state before the read starts, so a read that ends in OSError uses up the
// source too, and the next call raises ValueError. The read works on a local body, so the mutex is
// not held while it runs.
PyObject* read_once(PyObject* self, std::optional<ReadSpan> span) {
    const http::BodySource body = take(self);
    Result<std::string, http::BodyIoError> bytes = read_body_unlocked(body, span);
    if (!bytes) throw_builtin(BuiltinError::OSError, bytes.error().display());
    return new_bytes(bytes.value());
}

PyObject* read_all(PyObject* self, PyObject*) { return read_once(self, std::nullopt); }

// The arguments are parsed before read_once is entered, so a bad argument raises while the body is
// still held. The end is inclusive: read_range(0, 99) asks for 100 bytes.
PyObject* read_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    return read_once(self, read_range_args(args, kwargs));
}

// A new Response with the status, no header fields and this body.
PyObject* to_response(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    bind_arguments("to_response", args, kwargs, {"status"}, 0, a);
    // An omitted status means 200. The upper limit of 65535 makes the later cast to 16 bits
    // lossless.
    const std::uint64_t status = a[0] ? to_unsigned(a[0], "status", 65535) : 200;
    check_response_status(status);
    ResponseValue response;
    response.status = static_cast<std::uint16_t>(status);
    // Taking the body comes after the status checks, so a status that raises there does not
    // consume the source.
    response.body.value = take(self);
    return new_response(std::move(response));
}

PyObject* source_repr(PyObject* self) {
    const auto kind = held_kind(self);
    if (!kind) return new_str("<BodySource consumed>");
    return new_str(fmt::format("<BodySource {}>", body_kind_repr_name(*kind)));
}

PyObject* get_kind(PyObject* self, void*) {
    const auto kind = held_kind(self);
    return new_str(kind ? body_kind_name(*kind) : "consumed");
}

// The lock covers both the test and the use, so take cannot empty the optional in between. A
// consumed source gives None.
PyObject* get_length(PyObject* self, void*) {
    State& s = *value_of<Value>(self);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.body) Py_RETURN_NONE;
    return check(PyLong_FromUnsignedLongLong(s.body->length()));
}

// None has two meanings here: the source is consumed, or its body is not a file range. The kind
// property tells them apart.
PyObject* get_range(PyObject* self, void*) {
    State& s = *value_of<Value>(self);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.body) Py_RETURN_NONE;
    return body_range_property(*s.body);
}

// CPython reads the leading "name(...)\n--\n\n" of each doc string as the text signature, so that
// layout has to stay exact.
PyMethodDef g_methods[] = {
    {"read_all", entry<read_all>, METH_NOARGS, "read_all($self)\n--\n\n"},
    {"read_range", keywords_method<read_range>(), METH_VARARGS | METH_KEYWORDS,
     "read_range($self, start, end_inclusive)\n--\n\n"},
    {"to_response", keywords_method<to_response>(), METH_VARARGS | METH_KEYWORDS,
     "to_response($self, status=200)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"kind", entry<get_kind>, nullptr, nullptr, nullptr},
    {"length", entry<get_length>, nullptr, nullptr, nullptr},
    {"range", entry<get_range>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<source_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Python code cannot call this class; instances come from new_server_body_source.
PyType_Spec g_spec = {"builtins.ServerBodySource", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

RegisterClass reg(ClassId::ServerBodySource, "ServerBodySource", &server_body_source_type);

}  // namespace

PyObject* server_body_source_type() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

// A null type means a Python error is already pending, so the exception passes that error on.
PyObject* new_server_body_source(http::BodySource source) {
    PyObject* type = server_body_source_type();
    if (!type) throw ErrorAlreadySet();
    auto state = std::make_unique<State>();
    state->body.emplace(std::move(source));
    return new_instance(type, std::move(state));
}

// The class check has to come first, because take reads the object as a State holder without
// checking its class.
http::BodySource take_server_body_source(PyObject* o, const char* arg) {
    expect_instance(o, ClassId::ServerBodySource, arg, "ServerBodySource");
    return take(o);
}

}  // namespace tarnwick::py
