// The Python ResponsePlan class: the planner's decision for one request.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/planner.hpp"

namespace tarnwick::py {

PyObject* new_response_plan(staticfiles::ResponsePlan plan);
// The plan of a ResponsePlan argument; any other object raises TypeError
// naming the argument.
const staticfiles::ResponsePlan& response_plan_arg(PyObject* o, const char* arg);

}  // namespace tarnwick::py
