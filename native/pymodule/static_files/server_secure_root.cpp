// ServerSecureRoot: an opened, confined root shared with the responders made
// from it.
#include "pymodule/static_files/server_secure_root.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/static_files/static_policy_wrapper.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::SecureRoot;

// Declared early because the constructor needs the type object, whose slots in turn name the
// constructor.
PyObject* type_object() noexcept;

// The path is required and the policy optional. The type argument can be ignored because the class
// does not allow subclasses, so it is the same as type_object().
PyObject* server_secure_root_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("ServerSecureRoot", args, kwargs, {"path", "policy"}, 1, a);
    const std::string path = to_str(a[0], "path");
    const staticfiles::StaticPolicy policy = static_policy_wrapper_arg(a[1], "policy");
    // Opening happens in the constructor, so no Python object exists for a root that failed to
    // open; the failure becomes a ValueError with the reason.
    auto root = staticfiles::SecureRoot::open(path, policy);
    if (!root)
        throw_builtin(BuiltinError::ValueError,
                      fmt::format("failed to create secure root: {}", root.error().display()));
    return new_instance(type_object(), std::move(root).value());
}

// Reads the path from the opened root, not from the string given to the constructor.
PyObject* get_root_path(PyObject* self, void*) { return new_str(value_of<Value>(self).root_path()); }

PyGetSetDef g_getset[] = {
    {"root_path", entry<get_root_path>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<server_secure_root_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("ServerSecureRoot(path, policy=None)\n--\n\n")},
    {0, nullptr},
};

// There is no BASETYPE flag, so Python code cannot derive from this class.
PyType_Spec g_spec = {"builtins.ServerSecureRoot", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::ServerSecureRoot, "ServerSecureRoot", &type_object);

}  // namespace

// The reference points into the Python object and no new reference to that object is taken, so the
// caller must keep it alive while using the root.
const staticfiles::SecureRoot& server_secure_root_arg(PyObject* o, const char* arg) {
    expect_instance(o, ClassId::ServerSecureRoot, arg, "ServerSecureRoot");
    return value_of<Value>(o);
}

}  // namespace tarnwick::py
