// The Python StaticPolicy class.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

// The policy of a StaticPolicy argument, or the default policy for None; any
// other object raises TypeError naming the argument.
staticfiles::StaticPolicy static_policy_arg(PyObject* o, const char* arg);
// A new StaticPolicy holding the policy's switches.
PyObject* new_static_policy(const staticfiles::StaticPolicy& policy);

}  // namespace tarnwick::py
