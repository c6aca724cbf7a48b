/*
 * Exposes one HTTP version value as a Python class with read-only attributes and registers that
 * class with the module. Text becomes a version in a single function that the constructor and the
 * module's parse function share, so both fail with the same error. The getters, str, repr, hash
 * and equality read the stored value back through one accessor. The type object is kept in one
 * cached slot, and native code that needs a new instance finds the type by its class id.
 */
#include "pymodule/values/http_version.hpp"

#include <fmt/format.h>

#include "base/siphash.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"
#include "pymodule/values/method.hpp"

namespace tarnwick::py {
namespace {

using http::HttpVersion;

// Has no way to report a wrong type, so self must already be an HttpVersion; compare_values checks
// the type before same_version reads the other operand.
HttpVersion version_of(PyObject* self) noexcept { return value_of<HttpVersion>(self); }

PyObject* version_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    bind_arguments("HttpVersion", args, kwargs, {"value"}, 1, &value);
    return new_instance(reinterpret_cast<PyObject*>(type), parse_http_version_or_raise(to_str(value, "value")));
}

PyObject* make_http10(PyObject*, PyObject*) { return new_http_version(HttpVersion::Http10); }
PyObject* make_http11(PyObject*, PyObject*) { return new_http_version(HttpVersion::Http11); }

PyObject* get_major(PyObject* self, void*) {
    const HttpVersion v = version_of(self);
    // Only 2 and 3 are named and the rest gives 1, so a version added to the enum would report
    // major 1 until it is listed here.
    return PyLong_FromLong(v == HttpVersion::Http2 ? 2 : v == HttpVersion::Http3 ? 3 : 1);
}
// With get_major this tells the versions apart: (1, 0), (1, 1), (2, 0) and (3, 0).
PyObject* get_minor(PyObject* self, void*) { return PyLong_FromLong(version_of(self) == HttpVersion::Http11 ? 1 : 0); }

PyObject* version_str(PyObject* self) { return new_str(version_of(self).as_str()); }
PyObject* version_repr(PyObject* self) {
    return new_str(fmt::format("HttpVersion({})", quoted(version_of(self).as_str())));
}

Py_hash_t version_hash(PyObject* self) {
    SipHasher13 h;
    // Equal versions have equal indexes, which keeps the hash in step with same_version.
    h.write_u64_le(version_of(self).index());
    return stable_hash(h.finish());
}

bool same_version(PyObject* a, PyObject* b) { return version_of(a) == version_of(b); }

PyObject* version_richcompare(PyObject* self, PyObject* other, int op) {
    return compare_values(self, other, op, &same_version);
}

// The null setters make Python refuse assignment to these attributes.
PyGetSetDef g_getset[] = {
    {"major", entry<get_major>, nullptr, nullptr, nullptr},
    {"minor", entry<get_minor>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"http10", entry<make_http10>, METH_NOARGS | METH_STATIC, "http10()\n--\n\n"},
    {"http11", entry<make_http11>, METH_NOARGS | METH_STATIC, "http11()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<version_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<HttpVersion>)},
    {Py_tp_str, reinterpret_cast<void*>(entry<version_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<version_repr>)},
    {Py_tp_hash, reinterpret_cast<void*>(entry<version_hash>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(entry<version_richcompare>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("HttpVersion(value)\n--\n\n")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code can't subclass the type, which suits the exact type test
// in compare_values.
PyType_Spec g_spec = {"builtins.HttpVersion", sizeof(Instance<HttpVersion>), 0, Py_TPFLAGS_DEFAULT, g_slots};

PyObject* accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

// Passes the accessor rather than a type object, so the type need not exist when this static is
// constructed.
RegisterClass reg(ClassId::HttpVersion, "HttpVersion", &accessor);

}  // namespace

PyObject* http_version_type() noexcept { return accessor(); }

http::HttpVersion parse_http_version_or_raise(std::string_view text) {
    const auto parsed = HttpVersion::parse(text);
    // Has to leave by exception, because the next line dereferences parsed.
    if (!parsed) throw_ours(ExceptionClass::HttpVersionError, "unsupported HTTP version", "unsupported_version");
    return *parsed;
}

PyObject* new_http_version(http::HttpVersion version) {
    PyObject* type = class_type_object(ClassId::HttpVersion);
    // The failed lookup has set the Python error already, so ErrorAlreadySet passes it on instead
    // of raising a new one.
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, version);
}

}  // namespace tarnwick::py
