// StaticPolicy: the switches of a served root.
#include "pymodule/static_files/static_policy.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::StaticPolicy;

// Needed ahead of the constructor, which uses the type object while the type's slots point back to
// the constructor.
PyObject* type_object() noexcept;

// The shared parser does the work; the name passed to it is the one used for binding the
// arguments.
PyObject* static_policy_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return new_instance(type_object(), static_policy_from_args("StaticPolicy", args, kwargs));
}

// Shows the three switches that the constructor accepts. The etag and last_modified flags are also
// stored but do not appear.
PyObject* static_policy_repr(PyObject* self) {
    const Value& v = value_of<Value>(self);
    return new_str(fmt::format("StaticPolicy(directory_listing={}, follow_symlinks={}, allow_dotfiles={})",
                               flag_text(v.directory_listing), flag_text(v.follow_symlinks),
                               flag_text(v.allow_dotfiles)));
}

// The property table comes from static_common.cpp and reads the instance as a StaticPolicy, so
// Value must remain that type.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<static_policy_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<static_policy_repr>)},
    {Py_tp_getset, g_static_policy_getset},
    {Py_tp_doc,
     const_cast<char*>("StaticPolicy(directory_listing=False, follow_symlinks=False, allow_dotfiles=False)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.StaticPolicy", static_cast<int>(sizeof(Instance<Value>)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

// The slot lives across calls, so later calls can reuse the type object.
PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::StaticPolicy, "StaticPolicy", &type_object);

}  // namespace

// Ties the class id to the name shown in the TypeError; both must refer to the same class.
staticfiles::StaticPolicy static_policy_arg(PyObject* o, const char* arg) {
    return policy_arg(o, arg, ClassId::StaticPolicy, "StaticPolicy");
}

// The policy is stored as given, including flags that the Python constructor does not expose. A
// null type has left a Python error set, which the exception passes on.
PyObject* new_static_policy(const staticfiles::StaticPolicy& policy) {
    PyObject* type = type_object();
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, policy);
}

}  // namespace tarnwick::py
