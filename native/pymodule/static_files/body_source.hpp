// The Python BodySource class: the bytes a planned response would carry,
// readable any number of times.
#pragma once

#include "http/body_source.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

PyObject* new_body_source(http::BodySource source);

}  // namespace tarnwick::py
