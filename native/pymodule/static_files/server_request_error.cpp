/*
 * Gives each refusal a display text and a Python class. One struct of kind and text is the stored
 * value of the base class and of its variants. Three variants with a text field come from one
 * template, while the fourth is written by hand and acts as an empty tuple. The first use of
 * accessor builds the base, then derives each variant from it and hangs it on the base as an
 * attribute. The Kind values, kVariantNames and kVariantSpecs are matched by index, so their order
 * must stay the same.
 */
#include "pymodule/static_files/server_request_error.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/module.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {

// A kind of PathRejected with the text "dotfile" gives "Path rejected: dotfile". BodyNotAllowed
// leaves the switch for the last return and ignores text.
std::string ServerRequestError::display() const {
    switch (kind) {
        case Kind::MethodNotAllowed: return fmt::format("Method not allowed; use {}", text);
        case Kind::TargetInvalid: return fmt::format("Invalid request target: {}", text);
        case Kind::PathRejected: return fmt::format("Path rejected: {}", text);
        case Kind::BodyNotAllowed: break;
    }
    return "Request body not allowed";
}

namespace {

using Kind = ServerRequestError::Kind;
using Value = ServerRequestError;

// One row serves several steps: name is used in constructor errors and as the attribute on the
// base, full_name goes into the type spec, and qualname is set once the type exists.
struct VariantNames {
    const char* name;
    const char* full_name;
    const char* qualname;
    const char* field;  // also the one match argument; null for none
    const char* doc;
};

// By tag, which is also the order of the class attributes of ServerRequestError.
constexpr VariantNames kVariantNames[] = {
    {"MethodNotAllowed", "builtins.MethodNotAllowed", "ServerRequestError.MethodNotAllowed", "allowed",
     "MethodNotAllowed(allowed)\n--\n\n"},
    {"TargetInvalid", "builtins.TargetInvalid", "ServerRequestError.TargetInvalid", "reason",
     "TargetInvalid(reason)\n--\n\n"},
    {"PathRejected", "builtins.PathRejected", "ServerRequestError.PathRejected", "reason",
     "PathRejected(reason)\n--\n\n"},
    {"BodyNotAllowed", "builtins.BodyNotAllowed", "ServerRequestError.BodyNotAllowed", nullptr,
     "BodyNotAllowed()\n--\n\n"},
};

// A variant with one text field, taken by its constructor.
template <Kind K>
struct TextVariant {
    // The tag is the row index: Kind::PathRejected is 2 and picks the third row.
    static constexpr const VariantNames& N = kVariantNames[static_cast<std::size_t>(K)];

    // The new instance is of the class being called, with K fixed by the template, so a caller
    // supplies nothing but the text.
    static PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        PyObject* arg = nullptr;
        bind_arguments(N.name, args, kwargs, {N.field}, 1, &arg);
        return new_instance(reinterpret_cast<PyObject*>(type), Value{K, to_str(arg, N.field)});
    }
    // The same text member is published as "allowed" or "reason", depending on the row.
    static PyObject* get_field(PyObject* self, void*) { return new_str(value_of<Value>(self).text); }

    // CPython's descriptors keep pointers into this table, so it needs static storage. Each
    // instantiation has its own copy with its own field name.
    static inline PyGetSetDef getset[] = {
        {N.field, entry<&get_field>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static inline PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(entry<&make>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>(N.doc)},
        {0, nullptr},
    };
    // The base class is not named here; build_family passes it to build_type. Without the BASETYPE
    // flag, Python code cannot subclass a variant.
    static inline PyType_Spec spec = {N.full_name, sizeof(Instance<Value>), 0, Py_TPFLAGS_DEFAULT, slots};
};

// Binding against an empty parameter list is done for its argument check; there is nothing to
// store.
PyObject* body_not_allowed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    bind_arguments("BodyNotAllowed", args, kwargs, {}, 0, nullptr);
    return new_instance(reinterpret_cast<PyObject*>(type), Value::body_not_allowed());
}

// Behaves as an empty tuple: length 0, no item at any index.
Py_ssize_t body_not_allowed_len(PyObject*) { return 0; }
// Every path ends in an exception. Keys such as 5 or 2**70 go straight to IndexError, while -1 or
// "a" go through to_unsigned first, so that its error is the one raised.
PyObject* body_not_allowed_item(PyObject*, PyObject* key) {
    PyRef zero = PyRef::steal(check(PyLong_FromLong(0)));
    // Any non-negative int, however large, is simply out of range.
    const bool index = PyLong_Check(key) && PyObject_RichCompareBool(key, zero.get(), Py_GE) == 1;
    // Called for the error it raises on a bad key; the result is dropped. Comparing with zero
    // beforehand keeps ints above 64 bits away from this conversion.
    if (!index) to_unsigned(key, "idx", std::numeric_limits<std::uint64_t>::max());
    throw_builtin(BuiltinError::IndexError, "tuple index out of range");
}

// The sequence side of the same, so that unpacking, list() and `in` see no items.
PyObject* body_not_allowed_seq_item(PyObject*, Py_ssize_t) {
    // IndexError is how the sequence protocol signals the end, so iteration stops at once and
    // list() gives []. Another exception type would reach the caller instead.
    throw_builtin(BuiltinError::IndexError, "tuple index out of range");
}

// Both protocols are filled in: obj[key] goes through the mapping slot, while iteration without an
// __iter__ falls back on the sequence item slot.
PyType_Slot g_body_not_allowed_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<body_not_allowed_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_mp_length, reinterpret_cast<void*>(entry<body_not_allowed_len>)},
    {Py_mp_subscript, reinterpret_cast<void*>(entry<body_not_allowed_item>)},
    {Py_sq_length, reinterpret_cast<void*>(entry<body_not_allowed_len>)},
    {Py_sq_item, reinterpret_cast<void*>(entry<body_not_allowed_seq_item>)},
    {Py_tp_doc, const_cast<char*>(kVariantNames[3].doc)},
    {0, nullptr},
};

PyType_Spec g_body_not_allowed_spec = {kVariantNames[3].full_name, sizeof(Instance<Value>), 0, Py_TPFLAGS_DEFAULT,
                                       g_body_not_allowed_slots};

PyType_Slot g_base_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// BASETYPE is needed for the variants to derive from this class. Direct calls are disallowed, and
// each variant brings its own constructor. The instance size equals that of the variants, as they
// share one layout.
PyType_Spec g_base_spec = {"builtins.ServerRequestError", sizeof(Instance<Value>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           g_base_slots};

// build_family pairs entry i with row i of kVariantNames, so a variant added to one table needs
// its place in the other.
PyType_Spec* const kVariantSpecs[] = {
    &TextVariant<Kind::MethodNotAllowed>::spec,
    &TextVariant<Kind::TargetInvalid>::spec,
    &TextVariant<Kind::PathRejected>::spec,
    &g_body_not_allowed_spec,
};

// Sets one class attribute; a failure is reported as the class's own.
bool set_class_attr(PyObject* type, const char* attr, PyObject* value, const char* class_name) noexcept {
    // A null value, left by a failed creation in the caller, is handled like a failed assignment,
    // so build_family need not test its strings and tuples.
    if (value && PyObject_SetAttrString(type, attr, value) == 0) return true;
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
    return false;
}

// The base class with its four variant classes as class attributes.
PyObject* build_family() noexcept {
    // The base comes first because each variant type is created from it.
    PyRef base = PyRef::steal(build_type(&g_base_spec, nullptr));
    if (!base) return nullptr;
    for (std::size_t i = 0; i < std::size(kVariantNames); ++i) {
        const VariantNames& row = kVariantNames[i];
        PyRef variant = PyRef::steal(build_type(kVariantSpecs[i], base.get()));
        if (!variant) return nullptr;
        // A type made from a spec takes its qualified name from the part after the last dot, here
        // just "TargetInvalid", so the nested form is set by hand.
        PyRef qualname = PyRef::steal(PyUnicode_FromString(row.qualname));
        // This lets a match statement bind the field by position, as in case
        // ServerRequestError.PathRejected(reason). BodyNotAllowed gets an empty tuple.
        PyRef match_args = PyRef::steal(row.field ? Py_BuildValue("(s)", row.field) : PyTuple_New(0));
        if (!set_class_attr(variant.get(), "__qualname__", qualname.get(), row.name) ||
            !set_class_attr(variant.get(), "__match_args__", match_args.get(), row.name) ||
            !set_class_attr(base.get(), row.name, variant.get(), "ServerRequestError"))
            return nullptr;
    }
    // The caller takes over the reference to the base, whose attributes keep the variants alive.
    // On the earlier error returns the PyRef holders drop what was built.
    return base.release();
}

PyObject* accessor() noexcept {
    static OnceSlot slot;
    return slot.get_or_create(&build_family);
}

// The base alone is registered; Python reaches the variants through its attributes.
RegisterClass reg(ClassId::ServerRequestError, "ServerRequestError", &accessor);

}  // namespace
}  // namespace tarnwick::py
