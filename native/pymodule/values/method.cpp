/*
 * Exposes an HTTP method text as a Python class and registers it with the module. Construction
 * from Python runs the text through the native parser, while the static factories take ready-made
 * native methods; both end in new_instance. Equality and hash both work on the exact text, so they
 * agree with each other. The hash folding and comparison helpers at the end are shared with
 * HttpVersion, which supplies its own equality function.
 */
#include "pymodule/values/method.hpp"

#include <fmt/format.h>

#include "base/siphash.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using http::Method;

std::string_view text_of(PyObject* self) noexcept { return value_of<Method>(self).as_str(); }

// Compares bytes exactly, so "get" does not match "GET" in the property checks below.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> names) noexcept {
    for (std::string_view n : names)
        if (text == n) return true;
    return false;
}

PyObject* method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    bind_arguments("Method", args, kwargs, {"value"}, 1, &value);
    return new_instance(reinterpret_cast<PyObject*>(type), parse_method_or_raise(to_str(value, "value")));
}

// Taking the maker as a template argument gives each method its own plain function, which entry
// can in turn take as a template argument.
template <Method (*Make)()>
PyObject* factory(PyObject*, PyObject*) {
    return new_method(Make());
}

PyObject* get_as_str(PyObject* self, void*) { return new_str(text_of(self)); }
PyObject* get_is_safe(PyObject* self, void*) {
    return new_bool(is_one_of(text_of(self), {"GET", "HEAD", "OPTIONS", "TRACE"}));
}
PyObject* get_is_idempotent(PyObject* self, void*) {
    // The safe methods plus PUT and DELETE; POST, PATCH and extension methods give False.
    return new_bool(is_one_of(text_of(self), {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}));
}
PyObject* get_permits_static_resolution(PyObject* self, void*) {
    // Asks the native class instead of keeping another list of names here.
    return new_bool(value_of<Method>(self).permits_static_resolution());
}

PyObject* method_str(PyObject* self) { return new_str(text_of(self)); }
PyObject* method_repr(PyObject* self) { return new_str(fmt::format("Method({})", quoted(text_of(self)))); }

Py_hash_t method_hash(PyObject* self) {
    SipHasher13 h;
    h.write(text_of(self));
    // The closing 0xFF can't occur in UTF-8 text, so it marks the end of the string unambiguously.
    // Dropping it would change every Method hash.
    h.write_u8(0xFF);
    return stable_hash(h.finish());
}

bool same_text(PyObject* a, PyObject* b) { return text_of(a) == text_of(b); }

PyObject* method_richcompare(PyObject* self, PyObject* other, int op) {
    return compare_values(self, other, op, &same_text);
}

PyGetSetDef g_getset[] = {
    {"as_str", entry<get_as_str>, nullptr, nullptr, nullptr},
    {"is_safe", entry<get_is_safe>, nullptr, nullptr, nullptr},
    {"is_idempotent", entry<get_is_idempotent>, nullptr, nullptr, nullptr},
    {"permits_static_resolution", entry<get_permits_static_resolution>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_STATIC means no class or instance is passed, so Method.get() works without a receiver and
// the factories ignore both parameters.
PyMethodDef g_methods[] = {
    {"get", entry<factory<&Method::get>>, METH_NOARGS | METH_STATIC, "get()\n--\n\n"},
    {"head", entry<factory<&Method::head>>, METH_NOARGS | METH_STATIC, "head()\n--\n\n"},
    {"post", entry<factory<&Method::post>>, METH_NOARGS | METH_STATIC, "post()\n--\n\n"},
    {"put", entry<factory<&Method::put>>, METH_NOARGS | METH_STATIC, "put()\n--\n\n"},
    {"delete", entry<factory<&Method::delete_>>, METH_NOARGS | METH_STATIC, "delete()\n--\n\n"},
    {"patch", entry<factory<&Method::patch>>, METH_NOARGS | METH_STATIC, "patch()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<method_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Method>)},
    {Py_tp_str, reinterpret_cast<void*>(entry<method_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<method_repr>)},
    {Py_tp_hash, reinterpret_cast<void*>(entry<method_hash>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(entry<method_richcompare>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("Method(value)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.Method", sizeof(Instance<Method>), 0, Py_TPFLAGS_DEFAULT, g_slots};

PyObject* accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::Method, "Method", &accessor);

}  // namespace

PyObject* method_type() noexcept { return accessor(); }

http::Method parse_method_or_raise(std::string_view text) {
    auto parsed = Method::parse(text);
    if (!parsed) throw_ours(ExceptionClass::MethodError, std::string(display(parsed.error())), "invalid_method");
    return std::move(parsed.value());
}

PyObject* new_method(http::Method method) {
    PyObject* type = class_type_object(ClassId::Method);
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(method));
}

Py_hash_t stable_hash(std::uint64_t h) noexcept {
    // All 64 bits set reads as -1 and becomes -2. A result that already reads as -2 then shares
    // that hash, which is harmless because equality still decides.
    const auto signed_hash = static_cast<Py_hash_t>(h);
    return signed_hash == -1 ? -2 : signed_hash;
}

PyObject* compare_values(PyObject* self, PyObject* other, int op, bool (*equal)(PyObject*, PyObject*)) {
    // Asking the interpreter for == re-enters this function with Py_EQ, and also lets the other
    // operand answer. Method("GET") != "GET" is therefore True: neither side claims equality and
    // the objects differ. An object compared with itself counts as equal at once.
    if (op == Py_NE) {
        // The negation of Python's ==, whatever decides it.
        const int eq = PyObject_RichCompareBool(self, other, Py_EQ);
        if (eq < 0) throw ErrorAlreadySet();
        return new_bool(eq == 0);
    }
    // The exact type match must come before equal, which reads both objects as the same native
    // type. For <, NotImplemented from both sides makes Python raise TypeError.
    if (op != Py_EQ || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    return new_bool(equal(self, other));
}

}  // namespace tarnwick::py
