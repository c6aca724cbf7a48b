// SecureRoot: an opened, confined root directory with its policy.
#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/path_policy.hpp"
#include "pymodule/static_files/request_target.hpp"
#include "pymodule/static_files/resolved_resource.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/static_files/static_policy.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::SecureRoot;

// Opens a root directory under a policy and resolves request paths below it for Python. A caller
// either parses a RequestTarget first and passes it to resolve, or gives raw text to resolve_path,
// which parses and looks up in one call. Both ways end in a ResolvedResource that receives the
// root as well, because a directory result needs it for later lookups. A path that fails to parse
// raises, whereas the outcome of the lookup itself comes back as the resource's kind.
PyObject* type_object() noexcept;

// A str or an os.PathLike giving a str, as file-system bytes.
std::string fs_path_arg(PyObject* o, const char* arg) {
    PyRef path = PyRef::steal(PyOS_FSPath(o));
    // PyOS_FSPath also accepts bytes, so the result is checked again and a bytes path ends in the
    // same TypeError as an int.
    if (!path || !PyUnicode_Check(path.get())) {
        // An error other than TypeError, such as one raised inside an object's own __fspath__,
        // reaches the caller unchanged.
        if (!path && !PyErr_ExceptionMatches(PyExc_TypeError)) throw ErrorAlreadySet();
        // Drops Python's own TypeError, if there is one, so that the message naming the argument
        // takes its place.
        PyErr_Clear();
        throw_wrong_type(arg, "str or os.PathLike", o);
    }
    // The file-system encoding turns the surrogate escapes Python uses for undecodable file names
    // back into the original bytes.
    PyRef encoded = PyRef::steal(check(PyUnicode_EncodeFSDefault(path.get())));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0) throw ErrorAlreadySet();
    // data points into the encoded object, which is released on return, so the bytes are copied
    // out.
    return std::string(data, static_cast<std::size_t>(n));
}

PyObject* secure_root_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("SecureRoot", args, kwargs, {"path", "policy"}, 1, a);
    const std::string path = fs_path_arg(a[0], "path");
    // Both arguments are converted before the directory is opened, so a bad policy raises without
    // touching the disk.
    const staticfiles::StaticPolicy policy = static_policy_arg(a[1], "policy");
    auto root = staticfiles::SecureRoot::open(path, policy);
    if (!root) throw_secure_root_io_error(root.error().display());
    return new_instance(type_object(), std::move(root).value());
}

PyObject* secure_root_repr(PyObject* self) {
    return new_str(fmt::format("SecureRoot({})", quoted_path(value_of<Value>(self).root_path())));
}

PyObject* get_policy(PyObject* self, void*) { return new_static_policy(value_of<Value>(self).policy()); }

PyObject* resolve(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    bind_arguments("resolve", args, kwargs, {"target"}, 1, a);
    // The reference borrows from the RequestTarget, which the call's arguments keep alive until
    // resolve returns.
    const staticfiles::StaticPath& path = request_target_arg(a[0], "target");
    const Value& root = value_of<Value>(self);
    return new_resolved_resource(root.resolve(path), root);
}

PyObject* resolve_path(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("resolve_path", args, kwargs, {"raw_path", "path_policy"}, 1, a);
    const std::string raw = to_str(a[0], "raw_path");
    const Value& root = value_of<Value>(self);
    // None must be caught here: path_policy_arg would turn it into the default PathPolicy, while
    // an omitted or None path_policy is meant to leave parsing to the root's resolve_target.
    if (is_none(a[1])) {
        auto resolved = root.resolve_target(raw);
        if (!resolved) throw_path_error(resolved.error());
        return new_resolved_resource(std::move(resolved).value(), root);
    }
    // With an explicit policy, parsing and lookup are separate steps, and the given flags take
    // effect in the parse.
    auto parsed = staticfiles::StaticPath::parse(raw, path_policy_arg(a[1], "path_policy"));
    if (!parsed) throw_path_error(parsed.error());
    return new_resolved_resource(root.resolve(parsed.value()), root);
}

PyMethodDef g_methods[] = {
    {"resolve", keywords_method<resolve>(), METH_VARARGS | METH_KEYWORDS, "resolve($self, target)\n--\n\n"},
    {"resolve_path", keywords_method<resolve_path>(), METH_VARARGS | METH_KEYWORDS,
     "resolve_path($self, raw_path, path_policy=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"policy", entry<get_policy>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<secure_root_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<secure_root_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("SecureRoot(path, policy=None)\n--\n\n")},
    {0, nullptr},
};

// Unlike the result classes, this type can be called from Python; its Py_tp_new slot opens the
// directory, so an instance exists only once that has succeeded.
PyType_Spec g_spec = {"builtins.SecureRoot", static_cast<int>(sizeof(Instance<Value>)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::SecureRoot, "SecureRoot", &type_object);

}  // namespace
}  // namespace tarnwick::py
