// RequestTarget: a request path parsed under a path policy.
#include "pymodule/static_files/request_target.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/path_policy.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::StaticPath;

// Parses a raw request path once and keeps the result as a Python object, so that later lookups
// work from the decoded components instead of the raw text. The static parse method creates the
// instance; the getters, str and repr read the stored value, and request_target_arg lends it to
// other bindings. Path errors surface as Python exceptions during parsing, before an object
// exists.
PyObject* type_object() noexcept;

PyObject* parse(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("parse", args, kwargs, {"raw", "policy"}, 1, a);
    const std::string raw = to_str(a[0], "raw");
    // An omitted or None policy becomes the default one here, while another type raises before any
    // parsing starts.
    const staticfiles::PathPolicy policy = path_policy_arg(a[1], "policy");
    auto parsed = staticfiles::StaticPath::parse(raw, policy);
    if (!parsed) throw_path_error(parsed.error());
    PyObject* type = type_object();
    // A null type means its creation failed with a Python error already set; ErrorAlreadySet
    // passes that error on instead of raising a new one.
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(parsed).value());
}

PyObject* request_target_str(PyObject* self) { return new_str(value_of<Value>(self).decoded_path); }

PyObject* request_target_repr(PyObject* self) {
    return new_str(fmt::format("RequestTarget({})", quoted(value_of<Value>(self).decoded_path)));
}

PyObject* get_decoded_path(PyObject* self, void*) { return new_str(value_of<Value>(self).decoded_path); }
PyObject* get_components(PyObject* self, void*) { return new_str_list(value_of<Value>(self).components); }

// METH_STATIC lets Python call RequestTarget.parse(raw) without an instance, which is why the
// first parameter of parse is unnamed and the signature has no $self.
PyMethodDef g_methods[] = {
    {"parse", keywords_method<parse>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "parse(raw, policy=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"decoded_path", entry<get_decoded_path>, nullptr, nullptr, nullptr},
    {"components", entry<get_components>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<request_target_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(entry<request_target_str>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Calling RequestTarget() raises TypeError, so Python code goes through parse and cannot make an
// instance without a parsed path.
PyType_Spec g_spec = {"builtins.RequestTarget", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::RequestTarget, "RequestTarget", &type_object);

}  // namespace

// The reference points into the Python object, so it is valid only while the caller keeps o alive.
const staticfiles::StaticPath& request_target_arg(PyObject* o, const char* arg) {
    expect_instance(o, ClassId::RequestTarget, arg, "RequestTarget");
    return value_of<Value>(o);
}

}  // namespace tarnwick::py
