// The Python ServerBodySource class: a one-shot response body handed out by
// a Response, read once or turned once into a new response.
#pragma once

#include "http/body_source.hpp"
#include "pymodule/python.hpp"

namespace tarnwick::py {

// The ServerBodySource type object (borrowed), or null with a Python error set.
PyObject* server_body_source_type() noexcept;
// A new ServerBodySource holding source.
PyObject* new_server_body_source(http::BodySource source);
// Takes the body out of a ServerBodySource argument, leaving it consumed.
// Raises TypeError naming the argument for another object, and ValueError
// "BodySource already consumed" when it holds no body.
http::BodySource take_server_body_source(PyObject* o, const char* arg);

}  // namespace tarnwick::py
