#include "pymodule/module.hpp"

#include <atomic>

#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/forks.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/server/handler_call.hpp"

namespace tarnwick::py {

int add(PyObject* module, const char* name, PyObject* value) noexcept {
    if (!value) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    int rc = text ? PyList_Append(all, text) : -1;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (rc < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

PyObject* build_type(PyType_Spec* spec, PyObject* base) noexcept {
    if (!base) return PyType_FromSpec(spec);
    PyObject* bases = PyTuple_Pack(1, base);
    if (!bases) return nullptr;
    PyObject* type = PyType_FromSpecWithBases(spec, bases);
    Py_DECREF(bases);
    return type;
}

namespace {

// Our exit callback has nothing to do when it runs: callbacks run last
// registered first, so the program's own callbacks registered before this
// import run after it, with the interpreter still whole, and may stop servers
// as at any other time.
PyObject* on_exit_callbacks(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef g_exit_hook_def = {"_tarnwick_native_exit", entry<on_exit_callbacks>, METH_NOARGS, nullptr};

// The interpreter lets go of its exit callbacks only after it has run them
// all, just before it begins to finalise (and to end the threads that ask
// for the lock): the release of ours marks that moment.
constexpr const char* kExitMarkName = "tarnwick._native.exit_mark";
int g_exit_mark_target = 0;  // a capsule needs an address; nothing reads it
void on_exit_callbacks_released(PyObject*) noexcept { mark_interpreter_finalizing(); }

// Marks interpreter finalisation so detached threads stop taking the lock,
// where the interpreter offers no reading of its own.
int register_exit_hook() noexcept {
    static std::atomic<bool> registered{false};
    if (registered.exchange(true)) return 0;
    if (read_finalizing_from_interpreter()) return 0;
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit) return -1;
    PyObject* mark = PyCapsule_New(&g_exit_mark_target, kExitMarkName, on_exit_callbacks_released);
    PyObject* hook = mark ? PyCFunction_New(&g_exit_hook_def, mark) : nullptr;
    PyObject* r = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(hook);
    Py_XDECREF(mark);
    Py_DECREF(atexit);
    return r ? 0 : -1;
}

int add_exceptions(PyObject* module) noexcept {
    for (std::size_t i = 0; i < kExceptionClassCount; ++i) {
        const auto c = static_cast<ExceptionClass>(i);
        if (add(module, exception_name(c), exception_type_object(c)) < 0) return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    // Type objects are shared process-wide, which a sub-interpreter must not see.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError, "_native cannot be imported in a sub-interpreter");
        return -1;
    }
    if (learn_interpreter() < 0) return -1;
    if (register_exit_hook() < 0) return -1;
    if (watch_forks() < 0) return -1;
    keep_thread_states_on_handler_threads();
    if (add_exceptions(module) < 0) return -1;
    return add_classes_and_functions(module);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(entry<exec_module>)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwick::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
    return PyModuleDef_Init(&tarnwick::py::g_module);
}
