// The Python StaticPolicyWrapper class: the policy option of a Server and of
// a ServerSecureRoot.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

// The five flags of a StaticPolicyWrapper argument, or the default policy
// (three switches off, entity tags and last-modified on) for None; any other
// object raises TypeError naming the argument.
staticfiles::StaticPolicy static_policy_wrapper_arg(PyObject* o, const char* arg);

}  // namespace tarnwick::py
