// _run_cli(argv): the command line run from Python. The interpreter lock is
// released for the whole run; the run writes to the process's own standard
// output and error and reports every failure through its exit status.
#include <string>
#include <vector>

#include "pymodule/args.hpp"
#include "pymodule/command_line.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/errors.hpp"

namespace tarnwick::py {
namespace {

PyObject* run_cli(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* argv_obj = nullptr;
    bind_arguments("_run_cli", args, kwargs, {"argv"}, 1, &argv_obj);
    std::vector<std::string> argv;
    for (const PyRef& item : sequence_items(argv_obj, "argv")) argv.push_back(to_str(item.get(), "argv"));
    int status = 0;
    {
        GilRelease released;
        status = run_command_line(argv);
    }
    return check(PyLong_FromLong(status));
}

PyMethodDef g_run_cli = {"_run_cli", keywords_method<run_cli>(), METH_VARARGS | METH_KEYWORDS,
                         "_run_cli(argv)\n--\n\nRun the command-line static file server; returns the exit status."};

RegisterFunction reg_run_cli(FunctionId::_run_cli, &g_run_cli);

}  // namespace
}  // namespace tarnwick::py
