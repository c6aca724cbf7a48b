#include <Python.h>

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void);

static PyModuleDef native_module = {PyModuleDef_HEAD_INIT, "_native", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* PyInit__native(void) { return PyModuleDef_Init(&native_module); }
