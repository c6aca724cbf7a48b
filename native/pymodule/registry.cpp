/*
 * Keeps two tables, indexed by id, that registration objects fill during static initialisation and
 * that the exec step later walks to add what they hold to the module. Slot 0 stays empty because
 * ids begin at 1, and an id that nobody registered is passed over without an error. The stored
 * accessors give the type objects, both for that walk and for native code that asks
 * class_type_object.
 */
#include "pymodule/registry.hpp"

#include <array>

#include "pymodule/module.hpp"

namespace tarnwick::py {
namespace {

struct ClassEntry {
    const char* name = nullptr;
    TypeAccessor accessor = nullptr;
};

// Filled by static initialisers before the module can be imported.
std::array<ClassEntry, kClassCount + 1>& classes() {
    // Local to the function, so the table is there whenever another file's static initialiser
    // first calls in, whatever the order of the files.
    static std::array<ClassEntry, kClassCount + 1> table{};
    return table;
}

std::array<PyMethodDef*, kFunctionCount + 1>& functions() {
    static std::array<PyMethodDef*, kFunctionCount + 1> table{};
    return table;
}

int add_class_range(PyObject* module, int first, int last) noexcept {
    for (int i = first; i <= last; ++i) {
        const ClassEntry& e = classes()[static_cast<std::size_t>(i)];
        if (!e.accessor) continue;
        if (add(module, e.name, e.accessor()) < 0) return -1;
    }
    return 0;
}

}  // namespace

RegisterClass::RegisterClass(ClassId id, const char* name, TypeAccessor accessor) noexcept {
    classes()[static_cast<std::size_t>(id)] = ClassEntry{name, accessor};
}

RegisterFunction::RegisterFunction(FunctionId id, PyMethodDef* def) noexcept {
    functions()[static_cast<std::size_t>(id)] = def;
}

int add_classes_and_functions(PyObject* module) noexcept {
    if (add_class_range(module, 1, kClassesBeforeFunctions) < 0) return -1;
    // Becomes each function's __module__. PyCFunction_NewEx takes a reference of its own, so this
    // one is dropped on both ways out.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    for (int i = 1; i <= kFunctionCount; ++i) {
        PyMethodDef* def = functions()[static_cast<std::size_t>(i)];
        if (!def) continue;
        PyObject* fn = PyCFunction_NewEx(def, module, module_name);
        const int rc = add(module, def->ml_name, fn);
        Py_XDECREF(fn);
        if (rc < 0) {
            Py_DECREF(module_name);
            return -1;
        }
    }
    Py_DECREF(module_name);
    return add_class_range(module, kClassesBeforeFunctions + 1, kClassCount);
}

PyObject* class_type_object(ClassId id) noexcept {
    const ClassEntry& e = classes()[static_cast<std::size_t>(id)];
    PyObject* type = e.accessor ? e.accessor() : nullptr;
    if (!type) {
        // Prints the cause first, since PyErr_Format replaces the pending error.
        if (PyErr_Occurred()) PyErr_Print();
        PyErr_Format(PyExc_RuntimeError, "failed to create type object for `%s`", e.name ? e.name : "?");
    }
    return type;
}

PyObject* cached_type(OnceSlot& slot, PyType_Spec* spec, PyObject* base) noexcept {
    return slot.get_or_create([&]() { return build_type(spec, base); });
}

}  // namespace tarnwick::py
