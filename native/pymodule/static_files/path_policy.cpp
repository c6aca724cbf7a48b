// PathPolicy: the two switches of request-path parsing.
#include "pymodule/static_files/path_policy.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"
#include "staticfiles/path_policy.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::PathPolicy;

// Turns two parsing flags into a Python object with fixed attributes, and turns such an object
// back into the C++ policy for other bindings. The constructor converts its arguments into a plain
// value and stores a copy in a new instance, which the getters and the repr then read. The type
// function is declared ahead because the constructor calls it, while the type's spec leads back
// through the slot table to that constructor.
PyObject* type_object() noexcept;

PyObject* path_policy_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("PathPolicy", args, kwargs, {"allow_dotfiles", "reject_backslash"}, 0, a);
    Value v;
    // A null entry means the caller left the argument out, so PathPolicy() gives
    // allow_dotfiles=False and reject_backslash=True. The signature text in g_slots repeats these
    // defaults and has to change with them.
    v.allow_dotfiles = a[0] ? to_bool(a[0], "allow_dotfiles") : false;
    v.reject_backslash = a[1] ? to_bool(a[1], "reject_backslash") : true;
    return new_instance(type_object(), v);
}

PyObject* path_policy_repr(PyObject* self) {
    const Value& v = value_of<Value>(self);
    return new_str(fmt::format("PathPolicy(allow_dotfiles={}, reject_backslash={})", flag_text(v.allow_dotfiles),
                               flag_text(v.reject_backslash)));
}

PyObject* get_allow_dotfiles(PyObject* self, void*) { return new_bool(value_of<Value>(self).allow_dotfiles); }
PyObject* get_reject_backslash(PyObject* self, void*) { return new_bool(value_of<Value>(self).reject_backslash); }

// The null setters make both attributes read-only, so a policy keeps its flags for life.
PyGetSetDef g_getset[] = {
    {"allow_dotfiles", entry<get_allow_dotfiles>, nullptr, nullptr, nullptr},
    {"reject_backslash", entry<get_reject_backslash>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<path_policy_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<path_policy_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("PathPolicy(allow_dotfiles=False, reject_backslash=True)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.PathPolicy", static_cast<int>(sizeof(Instance<Value>)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::PathPolicy, "PathPolicy", &type_object);

}  // namespace

staticfiles::PathPolicy path_policy_arg(PyObject* o, const char* arg) {
    // None must return before the instance check, which it would not pass. The result is a copy,
    // so the caller does not depend on o staying alive.
    if (is_none(o)) return {};
    expect_instance(o, ClassId::PathPolicy, arg, "PathPolicy");
    return value_of<Value>(o);
}

}  // namespace tarnwick::py
