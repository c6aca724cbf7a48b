// The Python RequestTarget class: a parsed, decoded request path.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/static_path.hpp"

namespace tarnwick::py {

// The parsed path of a RequestTarget argument; any other object raises
// TypeError naming the argument.
const staticfiles::StaticPath& request_target_arg(PyObject* o, const char* arg);

}  // namespace tarnwick::py
