// StaticPolicyWrapper: the switches of a static policy handed to the server.
#include "pymodule/static_files/static_policy_wrapper.hpp"

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/static_common.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::StaticPolicy;

PyObject* type_object() noexcept;

PyObject* wrapper_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return new_instance(type_object(), static_policy_from_args("StaticPolicyWrapper", args, kwargs));
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<wrapper_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_getset, g_static_policy_getset},
    {Py_tp_doc,
     const_cast<char*>(
         "StaticPolicyWrapper(directory_listing=False, follow_symlinks=False, allow_dotfiles=False)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.StaticPolicyWrapper", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::StaticPolicyWrapper, "StaticPolicyWrapper", &type_object);

}  // namespace

staticfiles::StaticPolicy static_policy_wrapper_arg(PyObject* o, const char* arg) {
    return policy_arg(o, arg, ClassId::StaticPolicyWrapper, "StaticPolicyWrapper");
}

}  // namespace tarnwick::py
