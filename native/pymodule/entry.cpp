/*
 * Turns the C++ exception in flight into a Python error, with the specific handlers ahead of
 * std::exception, their common base, which would otherwise catch them.
 */
#include "pymodule/entry.hpp"

#include <exception>
#include <string>

namespace tarnwick::py {

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing with no exception in flight would end in std::terminate.
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const PythonError& e) {
        e.value().raise();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
    }
}

}  // namespace tarnwick::py
