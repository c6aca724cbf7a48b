// The Python PathPolicy class.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/path_policy.hpp"

namespace tarnwick::py {

// The flags of a PathPolicy argument, or the default policy for None; any
// other object raises TypeError naming the argument.
staticfiles::PathPolicy path_policy_arg(PyObject* o, const char* arg);

}  // namespace tarnwick::py
